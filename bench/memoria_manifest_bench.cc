// What reading a client's manifest costs in memory and time: the document as a
// generic JSON tree against the typed Manifest the launcher keeps. Each reading
// runs in a child process of its own, so that each peak is that reading's alone.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "bench/comun.h"
#include "engine/manifest.h"
#include "platform/json.h"
#include "platform/md5.h"

namespace b = tvh::bench;
using tvh::Json;

namespace {

// A manifest shaped like a client's: folders of a few hundred files, a digest
// each, and one large file in a hundred with its 64 MiB chunk digests. Written as
// text directly: a tree built here would leave its freed pages in this process,
// and the children that measure would reuse them without their memory showing.
std::string crea_texto(std::int64_t n) {
  b::Azar azar(7);
  std::string t = R"({"version":"12.1.0","build":"69933","base_url":"files/","chunk":67108864,"files":[)";
  for (std::int64_t i = 0; i < n; ++i) {
    char ruta[96];
    std::snprintf(ruta, sizeof ruta, "_retail_/Data/carpeta%04lld/fichero%07lld.bin", static_cast<long long>(i / 300),
                  static_cast<long long>(i));
    const std::string md5 = tvh::md5_hex(ruta);
    if (i > 0) t += ',';
    t += R"({"path":")";
    t += ruta;
    if (i % 100 == 0) {
      const std::int64_t tam = 3 * 67108864LL + static_cast<std::int64_t>(azar.menor_que(67108864));
      t += R"(","size":)" + std::to_string(tam) + R"(,"md5":")" + md5 + R"(","chunks":[)";
      for (int k = 0; k < 4; ++k) t += (k > 0 ? ",\"" : "\"") + tvh::md5_hex(md5 + std::to_string(k)) + "\"";
      t += "]}";
    } else {
      t += R"(","size":)" + std::to_string(azar.menor_que(2000000)) + R"(,"md5":")" + md5 + "\"}";
    }
  }
  t += "]}";
  return t;
}

struct Medida {
  std::int64_t anadido = 0;  // peak above the resident size before the reading
  std::int64_t queda = 0;    // resident above it once read, while the result is held
  double segundos = 0;
};

// Runs `lee` in a child and brings back its figures.
template <typename F>
Medida en_hijo(F&& lee) {
  int tubo[2];
  if (pipe(tubo) != 0) throw std::runtime_error("pipe");
  const pid_t hijo = fork();
  if (hijo < 0) throw std::runtime_error("fork");
  if (hijo == 0) {
    close(tubo[0]);
    Medida r;
    if (!b::reinicia_pico_memoria()) _exit(3);
    const std::int64_t antes = b::memoria_residente();
    const double t0 = b::ahora();
    auto resultado = lee();
    r.segundos = b::ahora() - t0;
    r.anadido = b::pico_memoria() - antes;
    r.queda = b::memoria_residente() - antes;
    (void)resultado;
    if (write(tubo[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(4);
    _exit(0);
  }
  close(tubo[1]);
  Medida r;
  const ssize_t leidos = read(tubo[0], &r, sizeof r);
  close(tubo[0]);
  int estado = 0;
  waitpid(hijo, &estado, 0);
  if (leidos != static_cast<ssize_t>(sizeof r) || !WIFEXITED(estado) || WEXITSTATUS(estado) != 0) {
    throw std::runtime_error("el proceso de medida falló");
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  b::Argumentos args(argc, argv);
  const std::int64_t n = args.entero("entradas", 1000000);
  args.termina("bench_memoria_manifest [--entradas 1000000]");
  if (n <= 0) return 2;
  try {
    const std::string texto = crea_texto(n);
    malloc_trim(0);
    const auto tam = static_cast<std::int64_t>(texto.size());
    std::cout << "manifest: " << n << " entradas, " << b::mib(tam) << " de texto" << std::endl;
    b::informa_carga("al empezar");
    const Medida arbol = en_hijo([&] { return tvh::lee_json(texto); });
    const Medida tipado = en_hijo([&] {
      auto m = tvh::Manifest::lee(texto);
      if (static_cast<std::int64_t>(m->entradas().size()) != n) _exit(5);
      return m;
    });
    auto fila = [&](const char* que, const Medida& x) {
      std::cout << b::rellena(que, 34) << " pico +" << b::mib(x.anadido) << " (" << b::con_decimales(
                       static_cast<double>(x.anadido) / static_cast<double>(tam), 2)
                << " × el texto), retenido +" << b::mib(x.queda) << ", " << b::con_decimales(x.segundos, 2) << " s"
                << std::endl;
    };
    fila("árbol JSON (lee_json)", arbol);
    fila("Manifest::lee", tipado);
    b::linea_ratio("pico Manifest::lee / texto", static_cast<double>(tipado.anadido) / static_cast<double>(tam), "<=",
                   3.5);
  } catch (const std::exception& e) {
    std::cerr << "bench_memoria_manifest: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
