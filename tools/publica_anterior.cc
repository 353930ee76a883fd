#include "tools/publica_anterior.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/manifest.h"
#include "engine/rutas.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/json.h"

namespace tvh::anteriores {

namespace {

using Json = nlohmann::ordered_json;

// Follows the document's structure, keeping only the top level's "files" (each
// entry's "path"), "borrar" and "serie". Any fault is noted and ends the pass.
class Lector : public nlohmann::json_sax<Json> {
 public:
  // `anota(ruta, fichero)` for each path met.
  template <class F>
  explicit Lector(F anota) : anota_(anota) {}

  std::string fallo;
  bool con_ficheros = false;
  bool con_serie = false;
  bool serie_buena = false;
  std::int64_t serie = 0;

  bool null() override { return escalar(); }
  bool boolean(bool) override { return escalar(); }
  bool number_integer(number_integer_t) override { return numero(false, 0); }
  bool number_unsigned(number_unsigned_t v) override { return numero(true, v); }
  bool number_float(number_float_t, const string_t&) override { return numero(false, 0); }
  bool binary(binary_t&) override { return escalar(); }
  bool string(string_t& v) override {
    if (nivel_ == 2 && lista_ == Lista::borrar) {
      anota_(v, false);
      return true;
    }
    if (nivel_ == 3 && lista_ == Lista::ficheros && clave_entrada_ == "path") {
      anota_(v, true);
      con_path_ = true;
      return true;
    }
    return escalar();
  }
  bool start_object(std::size_t) override {
    if (nivel_ == 0) {
      ++nivel_;
      return true;
    }
    if (!dentro(true)) return false;
    if (nivel_ == 2 && lista_ == Lista::ficheros) con_path_ = false;
    ++nivel_;
    return true;
  }
  bool key(string_t& k) override {
    if (nivel_ == 1) clave_ = k;
    if (nivel_ == 3) clave_entrada_ = k;
    return true;
  }
  bool end_object() override {
    --nivel_;
    if (nivel_ == 2 && lista_ == Lista::ficheros && !con_path_) return falla("entrada sin \"path\"");
    return true;
  }
  bool start_array(std::size_t) override {
    if (nivel_ == 0) return falla("no es un manifest");
    if (nivel_ == 1) {
      if (clave_ == "files") {
        lista_ = Lista::ficheros;
        con_ficheros = true;
      } else if (clave_ == "borrar") {
        lista_ = Lista::borrar;
      } else {
        lista_ = Lista::otra;
      }
    } else if (!dentro(false)) {
      return false;
    }
    ++nivel_;
    return true;
  }
  bool end_array() override {
    --nivel_;
    if (nivel_ == 1) lista_ = Lista::ninguna;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return falla("no es un manifest");
  }

 private:
  enum class Lista { ninguna, ficheros, borrar, otra };

  bool falla(const std::string& f) {
    if (fallo.empty()) fallo = f;
    return false;
  }
  // Something other than a text or a number where it stands.
  bool escalar() {
    if (nivel_ == 0) return falla("no es un manifest");
    return dentro(false);
  }
  // A value inside the top level that is not where a path goes; `objeto` when it
  // opens an object.
  bool dentro(bool objeto) {
    if (nivel_ == 1 && clave_ == "borrar") return falla("\"borrar\" no es una lista");
    if (nivel_ == 1 && clave_ == "files") return falla("no es un manifest");
    if (nivel_ == 2 && lista_ == Lista::borrar) return falla("\"borrar\" tiene algo que no es un texto");
    if (nivel_ == 2 && lista_ == Lista::ficheros && !objeto) return falla("entrada sin \"path\"");
    return true;
  }
  bool numero(bool sin_signo, std::uint64_t v) {
    if (nivel_ == 1 && clave_ == "serie") {
      con_serie = true;
      serie_buena = sin_signo && v < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      serie = serie_buena ? static_cast<std::int64_t>(v) : 0;
      return true;
    }
    return escalar();
  }

  std::function<void(const std::string&, bool)> anota_;
  int nivel_ = 0;
  Lista lista_ = Lista::ninguna;
  std::string clave_, clave_entrada_;
  bool con_path_ = false;
};

}  // namespace

void Anteriores::lee(const fs::path& p) {
  const std::string nombre = utf8_de_ruta(p);
  const std::string documento = lee_fichero(p, kManifestMaximo);
  std::string relativa;
  // A name no launcher would touch is left behind rather than carried for ever.
  Lector lector([&](const std::string& ruta, bool fichero) {
    try {
      ruta_relativa_segura(ruta, relativa);
    } catch (const Error& e) {
      std::fprintf(stderr, "aviso: --anterior: '%s' de '%s' no se lleva a \"borrar\" (%s)\n", ruta.c_str(),
                   nombre.c_str(), e.what());
      return;
    }
    guardadas_.push_back({texto_.size(), static_cast<std::uint32_t>(ruta.size()), fichero});
    texto_ += ruta;
  });
  try {
    comprueba_anidamiento(documento);
  } catch (const Error&) {
    throw ErrorAnterior("--anterior: '" + nombre + "' no es un manifest");
  }
  const std::size_t antes = guardadas_.size(), texto_antes = texto_.size();
  const bool bien = Json::sax_parse(documento, &lector);
  if (!bien || !lector.con_ficheros) {
    guardadas_.resize(antes);
    texto_.resize(texto_antes);
    const std::string que = lector.fallo.empty() || lector.fallo == "no es un manifest" ? "" : lector.fallo;
    throw ErrorAnterior(que.empty() ? "--anterior: '" + nombre + "' no es un manifest"
                                    : "--anterior: " + que + " en '" + nombre + "'");
  }
  ordenadas_ = false;
  if (lector.con_serie) {
    if (!lector.serie_buena) {
      if (serie_mala_.empty()) serie_mala_ = nombre;
    } else {
      serie_ = std::max(serie_.value_or(0), lector.serie);
    }
  }
}

const std::vector<Anteriores::Ruta>& Anteriores::rutas() {
  if (ordenadas_) return rutas_;
  rutas_.clear();
  rutas_.reserve(guardadas_.size());
  for (const Guardada& g : guardadas_) rutas_.push_back({std::string_view(texto_).substr(g.desde, g.largo), g.fichero});
  std::sort(rutas_.begin(), rutas_.end(), [](const Ruta& a, const Ruta& b) { return a.ruta < b.ruta; });
  // One of each, a file if any manifest published it.
  std::size_t n = 0;
  for (std::size_t i = 0; i < rutas_.size(); ++i) {
    if (n > 0 && rutas_[n - 1].ruta == rutas_[i].ruta) {
      rutas_[n - 1].fichero = rutas_[n - 1].fichero || rutas_[i].fichero;
    } else {
      rutas_[n++] = rutas_[i];
    }
  }
  rutas_.resize(n);
  rutas_.shrink_to_fit();
  ordenadas_ = true;
  return rutas_;
}

std::optional<std::int64_t> Anteriores::serie() const {
  if (!serie_mala_.empty()) {
    throw ErrorAnterior("--anterior: 'serie' no es un entero entre 0 y 2^63-2 en '" + serie_mala_ + "'");
  }
  return serie_;
}

}  // namespace tvh::anteriores
