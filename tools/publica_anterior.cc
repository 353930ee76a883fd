/*
 * Pulls paths and the highest "serie" out of earlier manifests by streaming each one through a SAX
 * handler, so no JSON tree is built. The constructor reads every file once, which throws on a
 * malformed one and prints the warnings, but keeps only the series results. recorre() parses the
 * files again in the same order and hands the paths to its callback as they are met. A bad "serie"
 * is remembered at construction and raised only when serie() is called, so the paths can still be
 * walked.
 */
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
#include "tools/publica_lectura.h"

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
    // Level 3 is directly inside an entry of "files"; a "path" key nested deeper sits at level 4
    // or more and is ignored.
    if (nivel_ == 3 && lista_ == Lista::ficheros && clave_entrada_ == "path") {
      anota_(v, true);
      con_path_ = true;
      return true;
    }
    return escalar();
  }
  bool start_object(std::size_t) override {
    if (nivel_ >= kNivelMaximo) return falla("no es un manifest");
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
    // The level has already dropped, so 2 here means an entry of "files" has just closed. A "path"
    // that was a number or an array never set the flag, so it ends up here as well.
    if (nivel_ == 2 && lista_ == Lista::ficheros && !con_path_) return falla("entrada sin \"path\"");
    return true;
  }
  bool start_array(std::size_t) override {
    if (nivel_ == 0 || nivel_ >= kNivelMaximo) return falla("no es un manifest");
    if (nivel_ == 1) {
      if (clave_ == "files") {
        lista_ = Lista::ficheros;
        // Set on opening, so an empty "files" list still counts as present.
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
    // Without this reset, a top-level object after "borrar", such as "x": {"a": "b"}, would have
    // "b" at level 2 and be reported as a path.
    if (nivel_ == 1) lista_ = Lista::ninguna;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return falla("no es un manifest");
  }

 private:
  enum class Lista { ninguna, ficheros, borrar, otra };

  bool falla(const std::string& f) {
    // The first fault wins; returning false makes the parser stop.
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
      // The maximum itself is refused, so 2^63-2 is the largest value accepted and adding one to
      // it still fits. Negative numbers and decimals arrive with `sin_signo` false.
      serie_buena = sin_signo && v < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      serie = serie_buena ? static_cast<std::int64_t>(v) : 0;
      return true;
    }
    return escalar();
  }

  // As lee_json refuses deeper documents.
  static constexpr int kNivelMaximo = 64;
  std::function<void(const std::string&, bool)> anota_;
  // Count of open objects and arrays: 1 inside the top-level object, 2 inside one of its lists, 3
  // inside an entry.
  int nivel_ = 0;
  Lista lista_ = Lista::ninguna;
  std::string clave_, clave_entrada_;
  bool con_path_ = false;
};



}  // namespace

Anteriores::Anteriores(std::vector<fs::path> rutas) : rutas_(std::move(rutas)) {
  for (const fs::path& p : rutas_) {
    const Serie s = lee(p, {}, true);
    if (!s.con) continue;
    if (!s.buena) {
      if (serie_mala_.empty()) serie_mala_ = utf8_de_ruta(p);
    } else {
      // Accepted values are never negative, so starting from 0 cannot alter the maximum: 4 and
      // then 9 gives 9. With no "serie" anywhere, the optional stays empty.
      serie_ = std::max(serie_.value_or(0), s.valor);
    }
  }
}

Anteriores::Serie Anteriores::lee(const fs::path& p, const std::function<void(std::string_view, bool)>& visita,
                                  bool avisa) const {
  const std::string nombre = utf8_de_ruta(p);
  std::string relativa;
  // A name no launcher would touch is left behind rather than carried for ever.
  Lector lector([&](const std::string& ruta, bool fichero) {
    try {
      ruta_relativa_segura(ruta, relativa);
    } catch (const Error& e) {
      if (avisa) {
        std::fprintf(stderr, "aviso: --anterior: '%s' de '%s' no se lleva a \"borrar\" (%s)\n", ruta.c_str(),
                     nombre.c_str(), e.what());
      }
      return;
    }
    // Runs in the middle of the parse with a view of the parser's own string, so a visitor that
    // keeps the path must copy it. It gets the path as written, not `relativa`.
    if (visita) visita(ruta, fichero);
  });
  bool bien = false;
  try {
    Lectura lectura(p, kManifestMaximo);
    bien = Json::sax_parse(Lectura::Iterador(&lectura), Lectura::Iterador(), &lector);
  } catch (const Error& e) {
    throw ErrorAnterior("--anterior: '" + nombre + "' no se puede leer (" + e.what() + ")");
  }
  // Well-formed JSON without a "files" list is refused here too, with `fallo` still empty.
  if (!bien || !lector.con_ficheros) {
    const std::string que = lector.fallo.empty() || lector.fallo == "no es un manifest" ? "" : lector.fallo;
    throw ErrorAnterior(que.empty() ? "--anterior: '" + nombre + "' no es un manifest"
                                    : "--anterior: " + que + " en '" + nombre + "'");
  }
  return {lector.con_serie, lector.serie_buena, lector.serie};
}

void Anteriores::recorre(const std::function<void(std::string_view, bool)>& visita) const {
  // Warnings are off because the constructor has already given them for these files.
  for (const fs::path& p : rutas_) lee(p, visita, false);
}

std::optional<std::int64_t> Anteriores::serie() const {
  if (!serie_mala_.empty()) {
    throw ErrorAnterior("--anterior: 'serie' no es un entero entre 0 y 2^63-2 en '" + serie_mala_ + "'");
  }
  return serie_;
}

}  // namespace tvh::anteriores
