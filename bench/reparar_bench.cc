// A full repair (`comprobar(true)`, every file hashed) over files in the page
// cache, hashing one file at a time and several at once, against `md5sum` over the
// same files in the same run.
//
//   bench_reparar [--carpeta DIR] [--ficheros 6] [--mib 256] [--repeticiones 3]
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/comun.h"
#include "engine/motor.h"

namespace b = tvh::bench;

int main(int argc, char** argv) {
  b::Argumentos args(argc, argv);
  const std::int64_t n = args.entero("ficheros", 6);
  const std::int64_t megas = args.entero("mib", 256);
  const int repeticiones = static_cast<int>(args.entero("repeticiones", 3));
  args.termina("bench_reparar [--carpeta DIR] [--ficheros 6] [--mib 256] [--repeticiones 3]");
  // Counts below one stop here with exit code 2, before a folder is made; failures during the run
  // end with 1 instead.
  if (n <= 0 || megas <= 0 || repeticiones <= 0) return 2;

  try {
    b::CarpetaBench carpeta(args.carpeta(), "reparar");
    const std::int64_t bytes_fichero = megas * 1048576;
    const std::int64_t bytes = n * bytes_fichero;
    tvh::Json m{{"files", tvh::Json::array()}};
    std::string lista;
    b::Azar azar(20261214);
    // The time reported as creation covers writing the files and also hashing them for the
    // manifest.
    double t_creacion = b::cronometra([&] {
      for (std::int64_t i = 0; i < n; ++i) {
        const std::string rel = "Data/data.00" + std::to_string(i);
        tvh::fs::create_directories(carpeta / "Data");
        b::escribe_azar(carpeta / rel, bytes_fichero, azar);
        // The digest is taken from the file just written, so the repair has to find it equal;
        // reading it back also helps keep its pages cached before timing starts.
        m["files"].push_back(
            tvh::Json{{"path", rel}, {"size", bytes_fichero}, {"md5", tvh::md5_fichero(carpeta / rel)}});
        lista += " " + b::comillas(carpeta / rel);
      }
    });
    std::cout << "cliente: " << n << " ficheros de " << b::mib(bytes_fichero) << " (" << b::mib(bytes)
              << "), creado en " << b::con_decimales(t_creacion, 1) << " s y en la caché de páginas; "
              << std::thread::hardware_concurrency() << " núcleos" << std::endl;

    tvh::ColaEventos cola;
    // Builds a fresh engine per run, so its construction falls inside the measured time. `hilos`
    // is the number of files hashed at once.
    auto repara = [&](int hilos) {
      tvh::ServiciosMotor s;
      s.hilos_verificacion = hilos;
      tvh::Motor motor(m, "http://127.0.0.1:1/manifest.json", carpeta.ruta(), cola, [](const std::string&) {}, s);
      // A non-empty list means some file did not match, and the figures would then not describe a
      // clean repair, so the run is abandoned.
      if (!motor.comprobar(true).empty()) throw std::runtime_error("la reparación encontró ficheros distintos");
      // The queue outlives each engine; emptying it keeps one repair's events from piling up under
      // the next.
      cola.toma_todos();
    };
    std::vector<double> uno, uno_cpu, dos, dos_cpu, ref, ref_cpu;
    b::informa_carga("al empezar");
    // The three measures take turns within each round, so a slow change in the machine's load
    // touches them alike instead of favouring one.
    for (int r = 0; r < repeticiones; ++r) {
      b::Tiempo t = b::mide([&] { repara(1); });
      uno.push_back(t.pared);
      uno_cpu.push_back(t.cpu);
      t = b::mide([&] { repara(2); });
      dos.push_back(t.pared);
      dos_cpu.push_back(t.cpu);
      t = b::mide([&] { b::salida_de("md5sum" + lista); });
      ref.push_back(t.pared);
      // `md5sum` runs as a separate process, so its work shows in the children's CPU time, not in
      // this process's own.
      ref_cpu.push_back(t.cpu_hijos);
    }
    b::informa_carga("al acabar");

    std::cout << "mejor de " << repeticiones << ", MB = 10^6 bytes:" << std::endl;
    auto linea = [&](const std::string& nombre, const std::vector<double>& pared, const std::vector<double>& cpu) {
      // Wall time and CPU time are each the best of their own list and may come from different
      // rounds. With the defaults, 1610612736 bytes in 2 s print as 805 MB/s.
      const double t = b::mejor(pared);
      std::cout << "  " << b::rellena(nombre, 28) << b::con_decimales(t, 3) << " s  "
                << b::con_decimales(b::mb_s(bytes, t), 0) << " MB/s  (CPU " << b::con_decimales(b::mejor(cpu), 2)
                << " s)" << std::endl;
    };
    linea("comprobar(true), 1 fichero", uno, uno_cpu);
    linea("comprobar(true), 2 a la vez", dos, dos_cpu);
    linea("md5sum", ref, ref_cpu);
    std::cout << "referencia secundaria: 1 fichero/md5sum = " << b::con_decimales(b::mejor(uno) / b::mejor(ref), 2)
              << std::endl;
    // `md5sum` hashes one file after another, so two at a time could ideally reach 0.5; 1.2 s
    // against 2.0 s gives 0.6, just within the limit.
    b::linea_ratio("tiempo de la reparación (2 a la vez)/md5sum", b::mejor(dos) / b::mejor(ref), "<=", 0.6);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
