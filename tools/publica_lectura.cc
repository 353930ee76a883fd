/*
 * Parses a manifest as a stream of events, so that its entries never pile up in memory.
 * recorre_manifest feeds the file's bytes to the parser, which calls Constructor for each value,
 * key and bracket. Constructor keeps a stack of open containers: values land in the header tree
 * or, inside the top-level "files", in one reusable slot passed to the callback when complete. A
 * false from any event stops the parse, and recorre_manifest turns that into an Error.
 */
#include "tools/publica_lectura.h"

#include <string>

#include "engine/manifest.h"
#include "platform/error.h"

namespace tvh {

namespace {

using Json = nlohmann::ordered_json;

// Builds each value as nlohmann's own reader would, but the top-level "files"
// list is never kept: each of its elements is handed over once complete.
class Constructor : public nlohmann::json_sax<Json> {
 public:
  Constructor(Json& cabecera, const std::function<void(Json&&)>& entrada) : cabecera_(cabecera), entrada_(entrada) {}

  bool con_ficheros = false;

  bool null() override { return valor(Json(nullptr)); }
  bool boolean(bool v) override { return valor(Json(v)); }
  bool number_integer(number_integer_t v) override { return valor(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return valor(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return valor(Json(v)); }
  bool string(string_t& v) override { return valor(Json(std::move(v))); }
  bool binary(binary_t& v) override { return valor(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return abre(Json::object()); }
  bool start_array(std::size_t) override {
    // Only the root's own "files" counts: with the root alone on the stack, a "files" key inside
    // an entry is an ordinary one.
    if (pila_.size() == 1 && clave_ == "files" && pila_.back() == &cabecera_) {
      // The list itself: its elements go out one by one.
      en_ficheros_ = true;
      con_ficheros = true;
      // A null on the stack stands for the list, which has no tree of its own.
      pila_.push_back(nullptr);
      return true;
    }
    return abre(Json::array());
  }
  bool key(string_t& k) override {
    clave_ = k;
    return true;
  }
  bool end_object() override { return cierra(); }
  bool end_array() override { return cierra(); }
  // Returning false makes malformed JSON end like any other refusal, without nlohmann's exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static constexpr std::size_t kNivelMaximo = 64;

  // Where a value goes: the current container, or out as an entry.
  Json* pon(Json&& v) {
    if (pila_.empty()) {
      if (!v.is_object()) return nullptr;  // the document must be an object
      cabecera_ = std::move(v);
      return &cabecera_;
    }
    Json* c = pila_.back();
    if (c == nullptr) {  // an element of "files"
      actual_ = std::move(v);
      return &actual_;
    }
    if (c->is_object()) {
      if (c == &cabecera_ && clave_ == "files") return nullptr;  // "files" that is not a list
      Json& r = (*c)[clave_];
      r = std::move(v);
      return &r;
    }
    c->push_back(std::move(v));
    return &c->back();
  }
  bool valor(Json&& v) {
    // Taken before pon, which moves the value into actual_; a scalar element is complete at once,
    // so it goes out here.
    const bool entrada = !pila_.empty() && pila_.back() == nullptr;
    // An empty stack means the document is a bare scalar, which is refused.
    if (pila_.empty() || pon(std::move(v)) == nullptr) return false;
    if (entrada) entrada_(std::move(actual_));
    return true;
  }
  bool abre(Json&& v) {
    // The root and the "files" list take a level each, so an entry starts at the third.
    if (pila_.size() >= kNivelMaximo) return false;
    Json* r = pon(std::move(v));
    if (r == nullptr) return false;
    pila_.push_back(r);
    return true;
  }
  bool cierra() {
    pila_.pop_back();
    // A null on top after the pop means that an element of the list has just closed, not something
    // nested in it.
    if (!pila_.empty() && pila_.back() == nullptr && en_ficheros_) {
      entrada_(std::move(actual_));
      actual_ = Json();
    } else if (pila_.size() == 1 && en_ficheros_ && pila_.back() == &cabecera_) {
      en_ficheros_ = false;
    }
    return true;
  }

  Json& cabecera_;
  const std::function<void(Json&&)>& entrada_;
  // The pointers stay valid because a container gains no new members while one of its children is
  // open.
  std::vector<Json*> pila_;
  std::string clave_;
  Json actual_;
  bool en_ficheros_ = false;
};

}  // namespace

void recorre_manifest(const fs::path& p, Json& cabecera, const std::function<void(Json&&)>& entrada) {
  cabecera = Json::object();
  Constructor c(cabecera, entrada);
  bool bien = false;
  try {
    Lectura lectura(p, kManifestMaximo);
    // The default Iterador is the end mark: the reading one becomes equal to it once the file runs
    // out.
    bien = Json::sax_parse(Lectura::Iterador(&lectura), Lectura::Iterador(), &c);
  } catch (const Error& e) {
    throw Error("'" + utf8_de_ruta(p) + "' no es un manifest (" + e.what() + ")");
  }
  // Entries may already have gone to `entrada` by now: a caller must not take them for a whole
  // manifest until this function returns.
  if (!bien || !c.con_ficheros) throw Error("'" + utf8_de_ruta(p) + "' no es un manifest");
}

}  // namespace tvh
