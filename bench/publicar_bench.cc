// tvh-publica as an operator runs it, on the shapes of client that cost it most
// per byte: (1) a million files (empty, in folders of 250: what is measured is
// what each entry costs, not the hashing), without and with the manifest of the
// same client as --anterior, for the peak resident memory (the child's
// ru_maxrss) and the time; (2) 50 000 small files in the page cache, against
// `find DIR -type f | xargs md5sum` over the same files, best of N, interleaved,
// and how many cores tvh-publica kept busy (its processor time over its wall
// time). `TVH_BENCH_PUBLICA=PATH` measures another build the same way.
//
//   bench_publicar [--carpeta DIR] [--ficheros 1000000] [--pequenos 50000]
//                  [--kib-maximo 32] [--repeticiones 3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/comun.h"
#include "platform/ficheros.h"

namespace b = tvh::bench;
using b::corre;
using b::Proceso;
namespace fs = std::filesystem;

namespace {

std::string programa(const char* variable, const char* defecto) {
  const char* v = std::getenv(variable);
  return v != nullptr && *v != '\0' ? v : defecto;
}

}  // namespace

int main(int argc, char** argv) {
  b::Argumentos args(argc, argv);
  const std::int64_t ficheros = args.entero("ficheros", 1000000);
  const std::int64_t pequenos = args.entero("pequenos", 50000);
  const std::int64_t kib_maximo = args.entero("kib-maximo", 32);
  const int repeticiones = static_cast<int>(args.entero("repeticiones", 3));
  args.termina("bench_publicar [--carpeta DIR] [--ficheros 1000000] [--pequenos 50000] [--kib-maximo 32] "
               "[--repeticiones 3]");
  if (ficheros < 0 || pequenos < 0 || kib_maximo <= 0 || repeticiones <= 0) return 2;
  const std::string publica = programa("TVH_BENCH_PUBLICA", TVH_PUBLICA);
  bool bien = true;

  try {
    b::CarpetaBench carpeta(args.carpeta(), "publicar");
    const fs::path salida = carpeta / "salida.txt";
    std::cout << "tvh-publica: " << publica << "\n" << std::thread::hardware_concurrency()
              << " núcleos; MB = 10^6 bytes" << std::endl;
    b::informa_carga("al empezar");

    // 1. A million files.
    if (ficheros > 0) {
      const fs::path grande = carpeta / "millon";
      const double t = b::cronometra([&] {
        for (std::int64_t i = 0; i < ficheros; ++i) {
          const fs::path d = grande / ("Data" + std::to_string(i / 250));
          if (i % 250 == 0) fs::create_directories(d);
          tvh::escribe_fichero(d / ("fichero_de_datos_" + std::to_string(i) + ".bin"), "");
        }
      });
      std::cout << "\n1. " << ficheros << " ficheros vacíos en carpetas de 250, creados en " << b::con_decimales(t, 1)
                << " s" << std::endl;
      const fs::path m = carpeta / "millon.json";
      for (int con_anterior = 0; con_anterior < 2; ++con_anterior) {
        std::vector<std::string> a = {publica, "--carpeta", grande.string(), "--salida", m.string()};
        if (con_anterior) {
          fs::copy_file(m, carpeta / "anterior.json", fs::copy_options::overwrite_existing);
          a.insert(a.end(), {"--anterior", (carpeta / "anterior.json").string()});
        }
        const Proceso p = corre(a, salida);
        std::cout << "  tvh-publica" << (con_anterior ? " --anterior (el mismo cliente)" : "") << ": "
                  << b::con_decimales(p.segundos, 2) << " s, CPU " << b::con_decimales(p.cpu, 2) << " s, pico "
                  << b::con_decimales(static_cast<double>(p.pico) / 1e6, 0) << " MB; manifest "
                  << b::con_decimales(static_cast<double>(fs::file_size(m)) / 1e6, 1) << " MB" << std::endl;
        bien = b::linea_ratio(std::string("pico de memoria / 400 MB") + (con_anterior ? " con --anterior" : ""),
                              static_cast<double>(p.pico) / 400e6, "<=", 1.0) && bien;
      }
      fs::remove_all(grande);
    }

    // 2. Small files.
    if (pequenos > 0) {
      const fs::path c = carpeta / "pequenos";
      b::Azar azar(20270103);
      std::int64_t bytes = 0;
      std::vector<char> buf(static_cast<std::size_t>(kib_maximo * 1024));
      for (std::int64_t i = 0; i < pequenos; ++i) {
        const fs::path d = c / ("d" + std::to_string(i / 250));
        if (i % 250 == 0) fs::create_directories(d);
        const auto n = static_cast<std::size_t>(1 + azar.menor_que(static_cast<std::uint64_t>(kib_maximo * 1024)));
        azar.llena(buf.data(), n);
        tvh::escribe_fichero(d / ("f" + std::to_string(i) + ".dat"), std::string_view(buf.data(), n));
        bytes += static_cast<std::int64_t>(n);
      }
      std::cout << "\n2. " << pequenos << " ficheros de 1 byte a " << kib_maximo << " KiB (" << b::mib(bytes)
                << "), en la caché de páginas" << std::endl;
      const std::string referencia = "find " + b::comillas(c) + " -type f | xargs md5sum > /dev/null";
      corre({referencia}, salida, true);  // warms the page cache and the directory entries
      std::vector<double> nuestro, nuestro_cpu, ref, ref_cpu;
      for (int r = 0; r < repeticiones; ++r) {
        Proceso p = corre({publica, "--carpeta", c.string(), "--salida", (carpeta / "pequenos.json").string()}, salida);
        nuestro.push_back(p.segundos);
        nuestro_cpu.push_back(p.cpu);
        p = corre({referencia}, salida, true);
        ref.push_back(p.segundos);
        ref_cpu.push_back(p.cpu);
      }
      const double n = b::mejor(nuestro), r = b::mejor(ref);
      std::cout << "  tvh-publica: " << b::con_decimales(n, 3) << " s (CPU " << b::con_decimales(b::mejor(nuestro_cpu), 2)
                << " s: " << b::con_decimales(b::mejor(nuestro_cpu) / n, 1) << " núcleos ocupados)\n"
                << "  find | xargs md5sum: " << b::con_decimales(r, 3) << " s (CPU " << b::con_decimales(b::mejor(ref_cpu), 2)
                << " s)" << std::endl;
      bien = b::linea_ratio("tvh-publica / find | xargs md5sum (pared)", n / r, "<=", 1.5) && bien;
    }
    b::informa_carga("al terminar");
  } catch (const std::exception& e) {
    std::cerr << "bench_publicar: " << e.what() << std::endl;
    return 1;
  }
  return bien ? 0 : 1;
}
