// Bytes a start costs the server for a large manifest, through the operator's
// nginx (docs/servers/origin.conf as written): the whole document as earlier
// builds asked for it, the first start of this build (compressed), and every
// later start while the manifest does not change (304). Figures from nginx's own
// access log.

#include <cstdio>
#include <iostream>

#include "bench/comun.h"
#include "engine/manifest.h"
#include "platform/ficheros.h"
#include "platform/http.h"
#include "tests/soporte/servidores_reales.h"
#include "tests/soporte/utiles.h"
#include "upkeep/manifest_remoto.h"

namespace b = tvh::bench;
using tvh::Json;

namespace {

// Random digits in the shape of an MD5. Only the manifest is ever transferred here, so no file has
// to match them.
std::string hex(b::Azar& azar) {
  static const char* d = "0123456789abcdef";
  std::string s(32, '0');
  for (char& c : s) c = d[azar.menor_que(16)];
  return s;
}

// A client like the real one: folders of a few hundred files, most small, a few
// large ones with a digest per 64 MiB chunk. Written as tvh-publica writes it.
std::string manifest_sintetico(int entradas, b::Azar& azar) {
  Json m;
  m["version"] = "12.1.0.69933";
  m["base_url"] = "files/";
  m["chunk"] = 67108864;
  Json& files = m["files"];
  files = Json::array();
  for (int i = 0; i < entradas; ++i) {
    Json f;
    // 250 files to a folder: entry 1234 lands in folder 4, and 50000 entries fill 200 folders.
    f["path"] = "_retail_/Data/" + std::to_string(i / 250) + "/fichero-" + std::to_string(i) + ".dat";
    // About 2 entries in 100 are large.
    const bool grande = azar.menor_que(100) < 2;
    // Between 1 and 16 full chunks plus 12345 bytes, so a large file always ends in a short chunk.
    const std::int64_t tam = grande ? 67108864 * static_cast<std::int64_t>(1 + azar.menor_que(16)) + 12345
                                    : static_cast<std::int64_t>(azar.menor_que(2000000));
    f["size"] = tam;
    f["md5"] = hex(azar);
    if (grande) {
      f["chunks"] = Json::array();
      // Rounds up: two full chunks and 12345 bytes pass the test for k = 0, 1 and 2, which gives
      // three digests.
      for (std::int64_t k = 0; k * 67108864 < tam; ++k) f["chunks"].push_back(hex(azar));
    }
    files.push_back(std::move(f));
  }
  // One space of indent and a final newline count towards the size, so changing the layout changes
  // both the plain and the compressed figures.
  return m.dump(1, ' ', false) + "\n";
}


}  // namespace

// The three measurements must run in this order: the whole document without a local copy, a start
// with an empty copy, then a start with the copy the previous one filled. Exits with 0 only if
// both targets at the end are met.
int main(int argc, char** argv) {
  b::Argumentos args(argc, argv);
  const int entradas = static_cast<int>(args.entero("entradas", 50000));
  args.termina("bench_manifest [--carpeta DIR] [--entradas 50000]");
  try {
    b::CarpetaBench carpeta(args.carpeta(), "manifest");
    b::Azar azar(1);
    const std::string texto = manifest_sintetico(entradas, azar);
    tvh::crea_carpetas(carpeta / "www");
    tvh::crea_carpetas(carpeta / "config");
    tvh::escribe_fichero(carpeta / "www" / "manifest.json", texto);
    // Compressed from the same text as the plain file, so both answers describe the same manifest.
    tvh::escribe_fichero(carpeta / "www" / "manifest.json.gz", tvh::prueba::comprime_gzip(texto));
    const tvh::fs::path docs = tvh::fs::path(TVH_FUENTES) / "docs" / "servers";
    tvh::prueba::Nginx nginx(carpeta / "nginx", [&](int puerto) {
      return tvh::prueba::rellena_plantilla(docs / "origin.conf", {{"LISTEN", "127.0.0.1:" + std::to_string(puerto)},
                                                                   {"SERVER_NAME", "descargas.prueba"},
                                                                   {"ROOT", (carpeta / "www").string()}});
    });
    // Drops whatever was logged while the server came up, so the first count holds only its own
    // request.
    nginx.olvida_accesos();
    std::unique_ptr<tvh::ClienteHttp> http = tvh::crea_cliente_http();
    const std::string url = nginx.url("manifest.json");
    // Sums the bytes logged since the last call and then clears the log, so it must be called once
    // after each step, before the next request.
    auto bytes = [&] {
      std::int64_t n = 0;
      for (const auto& a : nginx.accesos()) n += a.bytes;
      nginx.olvida_accesos();
      return n;
    };
    // Shared by both starts: what the first one stores here is what allows the second to be
    // answered with 304.
    tvh::CopiaManifest copia(carpeta / "config");
    auto arranque = [&] {
      // A new queue for each start. Exactly one event, the manifest, is accepted; an additional
      // event of any kind makes the run fail.
      tvh::ColaEventos cola;
      tvh::busca_manifest(*http, {url}, cola, {}, &copia);
      auto ev = cola.toma_todos();
      if (ev.size() != 1 || !std::holds_alternative<tvh::ev::Manifest>(ev[0])) {
        throw std::runtime_error("el manifest no llegó");
      }
    };
    double t_antes = b::cronometra([&] { tvh::Manifest::lee(tvh::baja_cuerpo_manifest(*http, url)); });
    const std::int64_t antes = bytes();
    double t_primero = b::cronometra(arranque);
    const std::int64_t primero = bytes();
    double t_despues = b::cronometra(arranque);
    const std::int64_t despues = bytes();

    std::cout << "manifest de " << entradas << " entradas: " << texto.size() << " bytes\n"
              << "  cada arranque antes (entero):        " << antes << " bytes de cuerpo, "
              << b::con_decimales(t_antes, 3) << " s\n"
              << "  primer arranque ahora (gzip):        " << primero << " bytes de cuerpo, "
              << b::con_decimales(t_primero, 3) << " s\n"
              << "  arranques siguientes sin cambio (304): " << despues << " bytes de cuerpo, "
              << b::con_decimales(t_despues, 3) << " s\n";
    // Unlike the time figures, these decide the exit code: the first start may cost at most half
    // of the whole document, and the later one must cost no body bytes at all. 4 MB against 10 MB
    // gives 0.4 and passes.
    return b::linea_ratio("bytes gzip/entero", static_cast<double>(primero) / static_cast<double>(antes), "<=", 0.5) &&
                   despues == 0
               ? 0
               : 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_manifest: " << e.what() << "\n";
    return 1;
  }
}
