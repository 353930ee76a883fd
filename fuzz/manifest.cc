// The manifest as the engine meets it: read as the launcher types it (each
// entry's chunk list checked there), every path through the path check, then a
// verification pass over a small install folder. Errors
// are the expected answer to a bad manifest; a crash, a sanitizer report, a leak,
// a path outside the folder or an exception of another type is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "comun/ajustes.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "engine/trozos.h"
#include "fuzz/comun.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/json.h"

namespace tvh::fuzz {
namespace {

// The engine must never reach the network here.
class HttpCerrado : public ClienteHttp {
 public:
  std::unique_ptr<RespuestaHttp> get(const PeticionHttp& p) override { throw Error("sin red en el fuzzing: " + p.url); }
};

// The same files before every input, so a pass finds something to hash and to
// delete, and no input's leftovers steer the next one. The seeds name them.
const fs::path& instalacion_nueva() {
  static const fs::path raiz = carpeta_proceso() / "instalacion";
  std::error_code ec;
  fs::remove_all(raiz, ec);
  crea_carpetas(raiz / "sub");
  escribe_fichero(raiz / "a.txt", "hola");
  escribe_fichero(raiz / "sub" / "b.bin", "abc");
  return raiz;
}

// A path `ruta_segura` gave must name something strictly inside `raiz` as the
// system sees it: a byte 0 ends the name there.
void exige_dentro(const fs::path& raiz, const fs::path& p) {
  exige(p.native().find('\0') == std::string::npos);
  fs::path n = p.lexically_normal();
  auto [fin_raiz, resto] = std::mismatch(raiz.begin(), raiz.end(), n.begin(), n.end());
  exige(fin_raiz == raiz.end());
  exige(resto != n.end() && !resto->empty() && *resto != "." && *resto != "..");
}

void comprueba_ruta(const fs::path& raiz, std::string_view rel) {
  try {
    exige_dentro(raiz, ruta_segura(raiz, rel));
  } catch (const Error&) {
  }
}

void una_pasada(const Json& m, const fs::path& raiz, HttpCerrado& http) {
  ColaEventos cola;
  try {
    Motor motor(m, "http://127.0.0.1:1/cdn/manifest.json", raiz, cola, [](const std::string&) {},
                ServiciosMotor{&http, nullptr, 1, 1});
    (void)motor.comprobar(false);
  } catch (const Error&) {
  }
}

}  // namespace
}  // namespace tvh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace tvh;
  using namespace tvh::fuzz;
  Json m;
  try {
    m = lee_json(std::string_view(reinterpret_cast<const char*>(datos), n));
  } catch (const std::exception&) {
    return 0;
  }
  if (!m.is_object() || !m.contains("files")) return 0;
  // The typed reading the launcher does takes the same document: one entry per
  // element of the file list, whatever is in them.
  try {
    const std::shared_ptr<const Manifest> tipado =
        Manifest::lee(std::string_view(reinterpret_cast<const char*>(datos), n));
    const auto f = m.find("files");
    exige(tipado->con_lista() == f->is_array());
    if (f->is_array()) exige(tipado->entradas().size() == f->size());
  } catch (const Error&) {
    // Limits of their own (a body too large) may differ; the engine never sees it.
  }
  const fs::path& raiz = instalacion_nueva();

  std::int64_t trozo = TROZO_DEFECTO;
  try {
    trozo = trozo_de(m);
  } catch (const Error&) {
  }
  exige(trozo > 0);
  // Every path is checked before the pass runs: it deletes what `borrar` names.
  if (auto f = m.find("files"); f != m.end() && f->is_array()) {
    for (const Json& e : *f) {
      try {
        comprueba_ruta(raiz, texto_de(e, "path"));
      } catch (const Error&) {
      }
    }
  }
  if (auto b = m.find("borrar"); b != m.end() && b->is_array()) {
    for (const Json& rel : *b) {
      if (rel.is_string()) comprueba_ruta(raiz, rel.get<std::string>());
    }
  }

  HttpCerrado http;
  una_pasada(m, raiz, http);
  // Again over the hash cache the first pass saved.
  una_pasada(m, raiz, http);
  return 0;
}
