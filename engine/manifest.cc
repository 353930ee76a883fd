/*
 * Downloads a manifest, resolves URLs against it, and turns its JSON text into typed entries that
 * share a few memory blocks. Manifest::lee estimates the sizes, then lets the JSON parser feed
 * Lector, which builds one small document per file entry and one per other key through
 * Constructor. Texts and digests are appended to shared blocks and remembered as offsets; views
 * are made only once those blocks stop growing. A fault inside one entry is recorded beside that
 * entry rather than failing the whole read, while broken JSON or a root that is no object throws.
 */
#include "engine/manifest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "comun/ajustes.h"
#include "comun/texto_fallo.h"
#include "engine/trozos.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tvh {

// Reads the whole body, up to kManifestMaximo, into memory. Only the too-large failure is reworded
// as an invalid manifest; network and status errors leave with their own type and cause, so a
// caller can still tell them apart.
std::string baja_cuerpo_manifest(ClienteHttp& http, const std::string& url) {
  PeticionHttp p{url, {{"User-Agent", std::string(USER_AGENT)}, {"Cache-Control", "no-cache"}}, 15};
  try {
    return lee_todo(*http.get(p), kManifestMaximo);
  } catch (const Error& e) {
    if (e.causa() != Causa::demasiado_grande) throw;
    throw Error(std::string("manifest no valido: ") + e.what());
  }
}

// Accepts a non-negative integer, or a string made up wholly of one: 12 and "12" both give 12,
// while "12 ", "", -1 and 5.0 throw. A value that is no object finds no key and gets the
// missing-key error, which termina_entrada relies on for odd elements of the list.
std::int64_t entero_de(const Json& objeto, const char* clave) {
  auto it = objeto.find(clave);
  if (it == objeto.end() || it->is_null()) throw Error(std::string("falta '") + clave + "' en el manifest");
  // The library counts unsigned numbers as integers too, so they are excluded here and left to the
  // range test below.
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0) {
    return it->get<std::int64_t>();
  }
  // Anything above INT64_MAX would turn negative in the cast.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer must reach the end of the text, or "12abc" would pass as 12. The sign test
    // also refuses "-0", which would otherwise parse as 0.
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size() && s.front() != '-') return v;
  }
  throw Error(std::string("valor no valido para '") + clave + "' en el manifest: " + it->dump());
}

// The reference points into `objeto` and is good only while that value stays alive and unchanged.
const std::string& texto_de(const Json& objeto, const char* clave) {
  auto it = objeto.find(clave);
  if (it == objeto.end() || !it->is_string()) throw Error(std::string("falta '") + clave + "' en el manifest");
  return it->get_ref<const std::string&>();
}

// Absent, null and a container that is no object all give an empty text. A value of another type
// comes back as its JSON text: the number 7 gives "7".
std::string texto_opcional(const Json& objeto, const char* clave) {
  if (!objeto.is_object()) return {};
  auto it = objeto.find(clave);
  if (it == objeto.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Absent, null and 0 all mean the default size, so callers never divide by zero; a negative or
// malformed value throws from entero_de.
std::int64_t trozo_de(const Json& manifest) {
  auto it = manifest.find("chunk");
  if (it == manifest.end() || it->is_null()) return TROZO_DEFECTO;
  std::int64_t c = entero_de(manifest, "chunk");
  return c == 0 ? TROZO_DEFECTO : c;
}

// Works byte by byte on UTF-8: "ñ" becomes %C3%B1. The slash stays, so folders survive, but a
// percent sign is encoded as well, so the input must be a plain path: "a%20b" would become
// "a%2520b".
std::string codifica_ruta(std::string_view ruta) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(ruta.size());
  // The unsigned type matters: a negative char would index kHex out of bounds after the shift.
  for (unsigned char c : ruta) {
    bool libre = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '.' || c == '-' || c == '~' || c == '/';
    if (libre) {
      s += static_cast<char>(c);
    } else {
      s += '%';
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  return s;
}

namespace {

// The flags tell an empty part from an absent one: "a?" has an empty query and "a" has none, and
// the two resolve differently.
struct PartesUrl {
  std::string esquema, autoridad, ruta, consulta, fragmento;
  bool con_esquema = false, con_autoridad = false, con_consulta = false, con_fragmento = false;
};

// Cuts from the back first. The fragment goes before the query because a '?' after '#' belongs to
// the fragment, and both go before the scheme so that a ':' or '/' inside them is not mistaken for
// structure.
PartesUrl parte(std::string_view u) {
  PartesUrl p;
  if (std::size_t h = u.find('#'); h != std::string_view::npos) {
    p.con_fragmento = true;
    p.fragmento = u.substr(h + 1);
    u = u.substr(0, h);
  }
  if (std::size_t q = u.find('?'); q != std::string_view::npos) {
    p.con_consulta = true;
    p.consulta = u.substr(q + 1);
    u = u.substr(0, q);
  }
  // A scheme is letters, digits, + - . before the first ':' and before any '/'.
  std::size_t dp = u.find(':');
  if (dp != std::string_view::npos && dp > 0 && u.substr(0, dp).find('/') == std::string_view::npos) {
    // A scheme must also begin with a letter; if the test fails, the colon simply stays in the
    // path.
    bool valido = std::isalpha(static_cast<unsigned char>(u[0])) != 0;
    for (char c : u.substr(0, dp)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') valido = false;
    }
    if (valido) {
      p.con_esquema = true;
      p.esquema = u.substr(0, dp);
      u = u.substr(dp + 1);
    }
  }
  if (u.substr(0, 2) == "//") {
    p.con_autoridad = true;
    u.remove_prefix(2);
    // Without a slash the rest is all authority and the path is empty: "//h" gives "h" and "".
    std::size_t b = u.find('/');
    p.autoridad = u.substr(0, b);
    u = b == std::string_view::npos ? std::string_view() : u.substr(b);
  }
  p.ruta = u;
  return p;
}

// Moves one segment per turn from `in` to `salida`, and a ".." takes the last one back:
// "/a/b/../c" outputs "/a" and "/b", drops "/b", then adds "/c", giving "/a/c". `in` is a view of
// the by-value parameter, which therefore has to live until the end.
std::string quita_puntos(std::string entrada) {
  std::string salida;
  std::string_view in = entrada;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Two characters, not three: the second slash stays to open the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Erases the last segment together with its slash. With nothing left to erase, as in
      // "/../x", the extra ".." is simply dropped and the result is "/x".
      std::size_t k = salida.rfind('/');
      salida.erase(k == std::string::npos ? 0 : k);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, which belongs to this segment. Starting at 0 would find
      // that same slash, consume nothing and loop for ever.
      std::size_t k = in.find('/', in.front() == '/' ? 1 : 0);
      salida += in.substr(0, k);
      in = k == std::string_view::npos ? std::string_view() : in.substr(k);
    }
  }
  return salida;
}

}  // namespace

std::string resuelve_url(std::string_view base, std::string_view referencia) {
  PartesUrl r = parte(referencia), b = parte(base), t;
  if (r.con_esquema) {
    t = r;
    t.ruta = quita_puntos(r.ruta);
  } else {
    t.esquema = b.esquema;
    t.con_esquema = b.con_esquema;
    if (r.con_autoridad) {
      t.con_autoridad = true;
      t.autoridad = r.autoridad;
      t.ruta = quita_puntos(r.ruta);
      t.con_consulta = r.con_consulta;
      t.consulta = r.consulta;
    } else {
      t.con_autoridad = b.con_autoridad;
      t.autoridad = b.autoridad;
      // An empty path means the base document itself. Its query is kept only when the reference
      // brings none: "?x=2" replaces "?v=1", while "" keeps it.
      if (r.ruta.empty()) {
        t.ruta = b.ruta;
        t.con_consulta = r.con_consulta || b.con_consulta;
        t.consulta = r.con_consulta ? r.consulta : b.consulta;
      } else {
        if (r.ruta.front() == '/') {
          t.ruta = quita_puntos(r.ruta);
        } else {
          std::string unida;
          if (b.con_autoridad && b.ruta.empty()) {
            unida = "/" + r.ruta;
          } else {
            std::size_t k = b.ruta.rfind('/');
            // The base's last segment is a document name, not a folder, so it is cut off after the
            // last slash before joining.
            unida = (k == std::string::npos ? std::string() : b.ruta.substr(0, k + 1)) + r.ruta;
          }
          t.ruta = quita_puntos(unida);
        }
        t.con_consulta = r.con_consulta;
        t.consulta = r.consulta;
      }
    }
    // The fragment comes from the reference alone; the base's is never inherited.
    t.con_fragmento = r.con_fragmento;
    t.fragmento = r.fragmento;
  }
  std::string s;
  if (t.con_esquema) s += t.esquema + ":";
  if (t.con_autoridad) s += "//" + t.autoridad;
  s += t.ruta;
  if (t.con_consulta) s += "?" + t.consulta;
  if (t.con_fragmento) s += "#" + t.fragmento;
  return s;
}

}  // namespace tvh

// ---------------------------------------------------------------------------
// The manifest in types

namespace tvh {

namespace {

// Lowercase only: an uppercase digit gives -1 and so makes the whole digest invalid in
// Resumen::de_hex.
int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Builds one JSON value from parser events. `solo`, when given, names the keys
// kept at the value's first level: the others' values are passed over whole.
class Constructor {
 public:
  // Keeps the pointer without copying the list, so the list must outlive the builder.
  explicit Constructor(const std::vector<std::string_view>* solo = nullptr) : solo_(solo) {}

  void clave(std::string& k) {
    if (salto_ > 0) return;
    // A stack of one means the root is the only open container, so the filter leaves the keys of
    // nested objects alone.
    if (solo_ != nullptr && pila_.size() == 1 && std::find(solo_->begin(), solo_->end(), k) == solo_->end()) {
      // The flag is used up by whatever comes next: valor() drops a scalar, and abre() starts
      // skipping a container.
      saltar_siguiente_ = true;
      return;
    }
    clave_ = std::move(k);
  }
  // Each answers whether the value is complete after that event.
  bool valor(Json v) {
    if (salto_ > 0) return false;
    if (saltar_siguiente_) {
      saltar_siguiente_ = false;
      return false;
    }
    if (pila_.empty()) {
      raiz_ = std::move(v);
      return true;
    }
    mete(std::move(v));
    return false;
  }
  // While skipping, only the depth is counted. For an unwanted {"a":[1]} `salto_` goes 1, 2, 1, 0,
  // and after the last close building resumes.
  bool abre(bool objeto) {
    if (salto_ > 0 || saltar_siguiente_) {
      saltar_siguiente_ = false;
      ++salto_;
      return false;
    }
    Json nuevo = objeto ? Json::object() : Json::array();
    if (pila_.empty()) {
      raiz_ = std::move(nuevo);
      pila_.push_back(&raiz_);
    } else {
      // Only the newest child of each open container is ever held, so the
      // pointers stay good while its parent takes no other member.
      pila_.push_back(&mete(std::move(nuevo)));
    }
    return false;
  }
  bool cierra() {
    if (salto_ > 0) {
      --salto_;
      return false;
    }
    pila_.pop_back();
    return pila_.empty();
  }
  // Empties the builder, so call it once the value is complete and then discard the builder.
  Json toma() { return std::move(raiz_); }

 private:
  // Needs an open container. In an object a repeated key overwrites the earlier value; the
  // reference returned is to the stored child, which abre() puts on the stack.
  Json& mete(Json v) {
    Json& padre = *pila_.back();
    if (padre.is_object()) return padre[clave_] = std::move(v);
    padre.push_back(std::move(v));
    return padre.back();
  }

  const std::vector<std::string_view>* solo_;
  Json raiz_;
  // The first pointer is to `raiz_` itself, so the builder must not be copied or moved while a
  // container is open.
  std::vector<Json*> pila_;
  std::string clave_;
  bool saltar_siguiente_ = false;
  int salto_ = 0;
};

// Must name each key that termina_entrada looks up: a key missing here is dropped before it gets
// there, without any error.
const std::vector<std::string_view> kClavesEntrada = {"path", "size", "md5", "chunks", "url", "mutable", "mapa",
                                                      "url_trozos"};

// How much the typed manifest will hold, read off the text before it is parsed:
// the keys "path" (one per entry) and the bytes of the texts an entry keeps
// ("path", "url", "url_trozos", "mapa"). Escapes only shorten a text, so for a
// well-formed manifest both are bounds from above, and near ones; for anything
// else they are merely bounded by the text's length. Reserving them spares the
// blocks their doublings and final copies, which at the end of the reading stood
// beside the whole text: the reading's peak.
struct Previsto {
  std::size_t entradas = 0;
  std::size_t textos = 0;
};

// Jumps from quote to quote; a string followed by ':' is a key, any other is a value.
// {"path":"a/b","size":3} gives one entry and three bytes of text. The JSON is not validated here,
// so an unfinished string just ends the count.
Previsto previsto(std::string_view t) {
  Previsto r;
  bool sumar = false;  // the string just met is the value of a kept key
  for (std::size_t i = t.find('"'); i != std::string_view::npos;) {
    std::size_t fin = i + 1;
    for (;; ++fin) {
      fin = t.find('"', fin);
      if (fin == std::string_view::npos) return r;
      // A quote ends the string only after an even number of backslashes: \" is escaped, \\" is
      // not. The opening quote stops the count, so it cannot run off the front of the text.
      std::size_t barras = 0;
      while (t[fin - 1 - barras] == '\\') ++barras;
      if (barras % 2 == 0) break;
    }
    const std::string_view texto = t.substr(i + 1, fin - i - 1);
    std::size_t sigue = t.find_first_not_of(" \t\r\n", fin + 1);
    if (sigue != std::string_view::npos && t[sigue] == ':') {
      if (texto == "path") ++r.entradas;
      sumar = texto == "path" || texto == "url" || texto == "url_trozos" || texto == "mapa";
      sigue = t.find_first_not_of(" \t\r\n", sigue + 1);
      i = sigue != std::string_view::npos && t[sigue] == '"' ? sigue : t.find('"', fin + 1);
      continue;
    }
    if (sumar) r.textos += texto.size();
    sumar = false;
    i = t.find('"', fin + 1);
  }
  return r;
}

// Gives back what a block reserved beyond its contents when that is worth a copy.
template <class Bloque>
void ajusta(Bloque& b) {
  // Slack up to an eighth of the contents is left alone: 800 bytes in a block of 900 stay, in a
  // block of 901 they are moved.
  if (b.capacity() - b.size() > b.size() / 8) b.shrink_to_fit();
}

}  // namespace

// Needs exactly 32 lowercase hex digits. Anything else returns a digest still marked invalid,
// whatever bytes were already filled in, and hex() gives an empty text for it.
Resumen Resumen::de_hex(std::string_view hex) {
  Resumen r;
  if (hex.size() != 32) return r;
  for (std::size_t i = 0; i < 16; ++i) {
    const int a = valor_hex(hex[2 * i]), b = valor_hex(hex[2 * i + 1]);
    if (a < 0 || b < 0) return r;
    r.b_[i] = static_cast<std::uint8_t>(a * 16 + b);
  }
  r.valido_ = true;
  return r;
}

std::string Resumen::hex() const {
  if (!valido_) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    s[2 * i] = kHex[b_[i] >> 4];
    s[2 * i + 1] = kHex[b_[i] & 15];
  }
  return s;
}

// Reads the document's events straight into the Manifest: the file list into
// entries, one small document per entry at a time; every other key into
// `documento_`. Where an entry's texts go in the shared blocks is kept as offsets
// until the end, when the blocks stop growing.
class Manifest::Lector {
 public:
  using J = Json;
  explicit Lector(Manifest& m) : m_(m) {}

  // The parser's callbacks: scalars end in valor(), containers in abre() and cierra(). Answering
  // false stops the parse without an exception.
  bool null() { return valor(J()); }
  bool boolean(bool v) { return valor(J(v)); }
  bool number_integer(std::int64_t v) { return valor(J(v)); }
  bool number_unsigned(std::uint64_t v) { return valor(J(v)); }
  bool number_float(double v, const std::string&) { return valor(J(v)); }
  bool string(std::string& v) { return valor(J(std::move(v))); }
  bool binary(J::binary_t& v) { return valor(J(std::move(v))); }
  // The key goes to whichever builder is open. With neither open it is a top-level key, kept until
  // its value arrives.
  bool key(std::string& k) {
    if (entrada_) {
      entrada_->clave(k);
    } else if (valor_) {
      valor_->clave(k);
    } else {
      clave_ = std::move(k);
    }
    return true;
  }
  bool start_object(std::size_t) { return abre(true); }
  bool start_array(std::size_t) { return abre(false); }
  bool end_object() { return cierra(); }
  bool end_array() { return cierra(); }
  bool parse_error(std::size_t, const std::string&, const J::exception& e) {
    // Rethrown through its real type, since throwing `e` itself would slice it down to the base
    // class.
    if (const auto* pe = dynamic_cast<const J::parse_error*>(&e)) throw J::parse_error(*pe);
    throw std::runtime_error(e.what());
  }

  bool es_objeto() const { return es_objeto_; }

  // Each entry's texts as offsets in the blocks: the entries' views are made once
  // the blocks have stopped growing.
  struct Posiciones {
    // A length of 0 stands for an absent text, and lee() then leaves that view empty.
    std::size_t ruta = 0, largo_ruta = 0, url = 0, largo_url = 0, trozos = 0, n_trozos = 0, mapa = 0, largo_mapa = 0,
                url_trozos = 0, largo_url_trozos = 0;
  };
  std::vector<Posiciones> posiciones;
  // Per entry with a chunk list: how many items it had, and the first that was no
  // text (npos: none), judged once the chunk size is known.
  struct ListaTrozos {
    // `entrada` is an index and not a pointer, because the entries may still move as the list
    // grows.
    std::size_t entrada = 0, declarados = 0, no_texto = std::string::npos;
  };
  std::vector<ListaTrozos> listas;

 private:
  // Tries the innermost destination first: the open entry, the open value, the root, an element of
  // the list, the list itself, then any other key. cierra() and valor() keep the same order, and a
  // change in one has to be matched in the others.
  bool abre(bool objeto) {
    if (entrada_) {
      if (entrada_->abre(objeto)) termina_entrada();
      return true;
    }
    if (valor_) {
      valor_->abre(objeto);
      return true;
    }
    if (nivel_ == 0) {
      if (!objeto) return false;  // not an object: the caller says so
      es_objeto_ = true;
      nivel_ = 1;
      return true;
    }
    // An array as an element is also built as an entry; having no keys, it ends up with its faults
    // recorded.
    if (en_ficheros_) {
      entrada_.emplace(&kClavesEntrada);
      entrada_->abre(objeto);
      return true;
    }
    if (clave_ == "files" && !objeto) {
      // A later "files" replaces an earlier one, as for any repeated key.
      m_.entradas_.clear();
      m_.fallos_.clear();
      posiciones.clear();
      listas.clear();
      m_.con_lista_ = true;
      en_ficheros_ = true;
      return true;
    }
    valor_.emplace();
    valor_->abre(objeto);
    return true;
  }
  bool cierra() {
    if (entrada_) {
      if (entrada_->cierra()) termina_entrada();
      return true;
    }
    if (valor_) {
      if (valor_->cierra()) termina_valor();
      return true;
    }
    if (en_ficheros_) {
      en_ficheros_ = false;
      return true;
    }
    nivel_ = 0;
    return true;
  }
  bool valor(J v) {
    if (entrada_) {
      if (entrada_->valor(std::move(v))) termina_entrada();
      return true;
    }
    if (valor_) {
      if (valor_->valor(std::move(v))) termina_valor();
      return true;
    }
    if (nivel_ == 0) return false;  // a scalar document
    if (en_ficheros_) {
      // An element that is no object: an entry without any key.
      entrada_.emplace(&kClavesEntrada);
      if (entrada_->valor(std::move(v))) termina_entrada();
      return true;
    }
    valor_.emplace();
    if (valor_->valor(std::move(v))) termina_valor();
    return true;
  }

  // The value is taken out before the builder is reset. As with "files", a repeated key replaces
  // what the earlier one left, and neither "files" nor "borrar" ever reaches `documento_`.
  void termina_valor() {
    J v = valor_->toma();
    valor_.reset();
    if (clave_ == "files") {
      // Not a list: the document has no file list.
      m_.entradas_.clear();
      m_.fallos_.clear();
      posiciones.clear();
      listas.clear();
      m_.con_lista_ = false;
      return;
    }
    if (clave_ == "borrar") {
      m_.borrar_.clear();
      if (v.is_array()) {
        for (J& r : v) {
          // Items that are no text are skipped silently.
          if (r.is_string()) m_.borrar_.push_back(std::move(r.get_ref<std::string&>()));
        }
      }
      return;
    }
    m_.documento_[clave_] = std::move(v);
  }

  // Turns one finished element into an entry. Each fault goes to its own field and reading goes
  // on, so every element of the list yields exactly one entry and the indices match the manifest's
  // order.
  void termina_entrada() {
    const J e = entrada_->toma();
    entrada_.reset();
    Entrada x;
    FallosEntrada f;
    Posiciones p;
    const bool objeto = e.is_object();
    auto busca = [&](const char* clave) { return objeto ? e.find(clave) : e.end(); };

    if (auto r = busca("path"); objeto && r != e.end() && r->is_string()) {
      const std::string& ruta = r->get_ref<const std::string&>();
      // The offset is noted before appending. The path is stored even when it is refused below, so
      // messages can still name it.
      p.ruta = m_.textos_.size();
      p.largo_ruta = ruta.size();
      m_.textos_ += ruta;
      try {
        std::string relativa;
        // Called only for the error it may throw; the relative path it produces is not used.
        ruta_relativa_segura(ruta, relativa);
      } catch (const Error& err) {
        f.ruta = err.what();
      }
    } else {
      f.ruta = "falta 'path' en el manifest";
    }
    try {
      x.tam = entero_de(e, "size");
    } catch (const Error& err) {
      f.tam = err.what();
    }
    if (auto d = busca("md5"); objeto && d != e.end() && d->is_string()) {
      // A text that is no valid digest records no fault here; it just leaves `md5` invalid.
      x.md5 = Resumen::de_hex(d->get_ref<const std::string&>());
    } else {
      f.md5 = "falta 'md5' en el manifest";
    }
    if (auto c = busca("chunks"); objeto && c != e.end() && !c->is_null()) {
      if (!c->is_array()) {
        f.trozos = "lista de trozos no valida en el manifest para '" + texto_opcional(e, "path") + "': no es una lista";
      } else if (!c->empty()) {
        // The entry has not been added yet, so the current size is the index it will get.
        ListaTrozos l{m_.entradas_.size(), c->size(), std::string::npos};
        p.trozos = m_.resumenes_.size();
        for (std::size_t k = 0; k < c->size(); ++k) {
          const J& d = (*c)[k];
          if (!d.is_string()) {
            // Only the first such item is kept, for the message. It adds no digest, so `n_trozos`
            // may be less than `declarados`; lee() compares the declared count.
            if (l.no_texto == std::string::npos) l.no_texto = k;
            continue;
          }
          m_.resumenes_.push_back(Resumen::de_hex(d.get_ref<const std::string&>()));
          ++p.n_trozos;
        }
        listas.push_back(l);
      }
    }
    if (auto u = busca("url"); objeto && u != e.end() && u->is_string()) {
      const std::string& url = u->get_ref<const std::string&>();
      // Any other address is ignored, and Fuentes::url then builds one from the store's base and
      // the path.
      if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
        p.url = m_.textos_.size();
        p.largo_url = url.size();
        m_.textos_ += url;
      }
    }
    // Optional too: without it (or with any other address) chunks are ranges of `url`.
    if (auto u = busca("url_trozos"); objeto && u != e.end() && u->is_string()) {
      const std::string& url = u->get_ref<const std::string&>();
      // The final slash is required because Fuentes::url_trozo appends the digest's folder
      // straight after it.
      if ((url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) && url.back() == '/') {
        p.url_trozos = m_.textos_.size();
        p.largo_url_trozos = url.size();
        m_.textos_ += url;
      }
    }
    if (auto v = busca("mutable"); objeto && v != e.end() && v->is_boolean()) x.mutable_ = v->get<bool>();
    // Optional and never a fault: without a usable map the file travels by chunks.
    if (auto u = busca("mapa"); objeto && u != e.end() && u->is_string()) {
      const std::string& mapa = u->get_ref<const std::string&>();
      p.mapa = m_.textos_.size();
      p.largo_mapa = mapa.size();
      m_.textos_ += mapa;
    }
    if (!f.ruta.empty() || !f.tam.empty() || !f.md5.empty() || !f.trozos.empty()) {
      m_.fallos_.push_back(std::move(f));
      // One-based, so that 0 can mean no faults: the first record gives 1 and is found at
      // fallos_[0].
      x.fallos = static_cast<std::uint32_t>(m_.fallos_.size());
    }
    m_.entradas_.push_back(x);
    // Grows in step with `entradas_`; lee() pairs the two by index.
    posiciones.push_back(p);
  }

  Manifest& m_;
  int nivel_ = 0;
  bool es_objeto_ = false;
  bool en_ficheros_ = false;
  std::string clave_;
  // At most one of the two builders is open at a time. They are constructed in place, since a
  // builder holds pointers into itself.
  std::optional<Constructor> valor_;
  std::optional<Constructor> entrada_;
};

std::shared_ptr<const Manifest> Manifest::lee(std::string_view texto) {
  // A UTF-8 byte order mark is allowed and is not part of the JSON.
  if (texto.substr(0, 3) == "\xEF\xBB\xBF") texto.remove_prefix(3);
  std::shared_ptr<Manifest> m(new Manifest());
  Lector lector(*m);
  try {
    comprueba_anidamiento(texto);
    // An entry is at least {"path":""}.
    const Previsto p = previsto(texto);
    // The second bound keeps a text full of bare "path" keys from reserving too much: 1100 bytes
    // can hold at most 100 entries.
    m->entradas_.reserve(std::min(p.entradas, texto.size() / 11));
    lector.posiciones.reserve(m->entradas_.capacity());
    m->textos_.reserve(std::min(p.textos, texto.size()));
    Json::sax_parse(texto, &lector);
  } catch (const Error& e) {
    throw Error(std::string("manifest no valido: ") + e.what());
  } catch (const std::exception& e) {
    if (!lector.es_objeto()) throw Error("manifest no valido: no es un objeto JSON");
    throw Error("manifest no valido: " + texto_fallo(e));
  }
  // Reached when a callback stopped the parse, as for a root that is an array or a number:
  // sax_parse then returns false and throws nothing.
  if (!lector.es_objeto()) throw Error("manifest no valido: no es un objeto JSON");

  // The blocks have stopped growing: the entries' views, then the chunk counts
  // against the chunk size, then every path for lookups.
  ajusta(m->textos_);
  // Shrinking may move a block, so all of it has to happen before the views below are made; a view
  // taken earlier would point at freed memory.
  m->resumenes_.shrink_to_fit();
  ajusta(m->entradas_);
  for (std::size_t i = 0; i < m->entradas_.size(); ++i) {
    Entrada& e = m->entradas_[i];
    const Lector::Posiciones& p = lector.posiciones[i];
    // The views point into the manifest's own blocks, so entries and their texts are good only as
    // long as the manifest lives.
    e.ruta = std::string_view(m->textos_).substr(p.ruta, p.largo_ruta);
    if (p.largo_url > 0) e.url = std::string_view(m->textos_).substr(p.url, p.largo_url);
    if (p.largo_mapa > 0) e.mapa = std::string_view(m->textos_).substr(p.mapa, p.largo_mapa);
    if (p.largo_url_trozos > 0) e.url_trozos = std::string_view(m->textos_).substr(p.url_trozos, p.largo_url_trozos);
    if (p.n_trozos > 0) e.trozos = std::span<const Resumen>(m->resumenes_).subspan(p.trozos, p.n_trozos);
  }
  std::optional<std::int64_t> trozo;
  try {
    trozo = m->trozo();
  } catch (const Error&) {
    // No engine can be made of this manifest; its construction says why.
  }
  for (const Lector::ListaTrozos& l : lector.listas) {
    Entrada& e = m->entradas_[l.entrada];
    FallosEntrada* f = e.fallos == 0 ? nullptr : &m->fallos_[e.fallos - 1];
    // Without a valid size or chunk size there is no expected count to compare with, so the list
    // is left unjudged.
    if ((f != nullptr && !f->tam.empty()) || !trozo) continue;
    auto invalida = [&](const std::string& por_que) {
      return "lista de trozos no valida en el manifest para '" + std::string(e.ruta) + "': " + por_que;
    };
    std::string fallo;
    const std::int64_t esperados = numero_de_trozos(e.tam, *trozo);
    if (static_cast<std::int64_t>(l.declarados) != esperados) {
      fallo = invalida(std::to_string(l.declarados) + " resúmenes para " + std::to_string(esperados) + " trozo(s) de " +
                       std::to_string(e.tam) + " bytes");
    } else if (l.no_texto != std::string::npos) {
      fallo = invalida("el resumen " + std::to_string(l.no_texto) + " no es un texto");
    }
    if (fallo.empty()) continue;
    if (f == nullptr) {
      m->fallos_.emplace_back();
      e.fallos = static_cast<std::uint32_t>(m->fallos_.size());
      // Taken again after the append, which may have moved the records.
      f = &m->fallos_.back();
    }
    f->trozos = std::move(fallo);
    // The refused list is detached from the entry, so Fuentes::por_trozos answers false for it.
    e.trozos = {};
  }
  // Has to come after the views, because it reads each entry's path.
  m->termina();
  return m;
}

// Goes through text so that a document built in memory meets the same checks as a downloaded one.
std::shared_ptr<const Manifest> Manifest::de_json(const Json& documento) { return lee(documento.dump()); }

// Registers the paths in list order, so of two entries that clash it is the later one that gets
// the fault. Entries whose path was already refused are not registered.
void Manifest::termina() {
  rutas_ = std::make_unique<RutasVistas>(entradas_.size());
  for (Entrada& e : entradas_) {
    if (e.fallos != 0 && !fallos_[e.fallos - 1].ruta.empty()) continue;
    std::optional<std::string> motivo = rutas_->anota_o_motivo(e.ruta);
    if (!motivo) continue;
    // A file that is also a folder of another entry is still a path of the list:
    // nothing may clear it out of the way of the other.
    rutas_->anota_si_nueva(e.ruta);
    if (e.fallos == 0) {
      fallos_.emplace_back();
      e.fallos = static_cast<std::uint32_t>(fallos_.size());
    }
    fallos_[e.fallos - 1].repetida = std::move(*motivo);
  }
}

// Worked out again on each call, and throws for an unusable "chunk", which lee() lets pass.
std::int64_t Manifest::trozo() const { return trozo_de(documento_); }

// A declared total other than 0 is returned as it stands, without comparing it with the entries.
// Absent, null or 0 means adding up every size, which throws if one of them is faulty.
std::int64_t Manifest::total() const {
  auto it = documento_.find("total");
  if (it != documento_.end() && !it->is_null()) {
    std::int64_t t = entero_de(documento_, "total");
    if (t != 0) return t;
  }
  std::vector<std::uint32_t> todas(entradas_.size());
  for (std::uint32_t i = 0; i < todas.size(); ++i) todas[i] = i;
  return suma_tamanos(*this, todas);
}

std::string Manifest::texto(const char* clave) const { return texto_opcional(documento_, clave); }

// An index given twice counts twice. An entry whose size could not be read throws its recorded
// reason, since leaving it out would give a sum that is too small.
std::int64_t suma_tamanos(const Manifest& m, std::span<const std::uint32_t> indices) {
  std::int64_t suma = 0;
  for (std::uint32_t i : indices) {
    const Entrada& e = m.entrada(i);
    if (const FallosEntrada* f = m.fallos(e); f != nullptr && !f->tam.empty()) throw Error(f->tam);
    // The builtin reports the overflow instead of letting the signed sum overflow, which would be
    // undefined behaviour.
    if (__builtin_add_overflow(suma, e.tam, &suma)) throw Error("el manifest suma más bytes de los que se pueden contar");
  }
  return suma;
}

}  // namespace tvh
