// Throughput of tvh::md5_fichero over a file in the page cache, against
// `openssl dgst -md5` and `md5sum` on the same file in the same run.
//
//   bench_md5 [--carpeta DIR] [--mib 1024] [--repeticiones 3]
#include <iostream>
#include <string>
#include <vector>

#include "bench/comun.h"
#include "engine/motor.h"

namespace b = tvh::bench;

namespace {

// The 32 hex digits in a tool's output line ("MD5(f)= <hex>" or "<hex>  f").
std::string digest_de(const std::string& salida, bool al_final) {
  // Trailing line ends have to go first, or the last 32 characters would include the newline and
  // lose the first digit.
  std::string s = salida;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // Too short to hold a digest, such as an error message or nothing: returned as it is, so the
  // comparison in main fails and prints it.
  if (s.size() < 32) return s;
  return al_final ? s.substr(s.size() - 32) : s.substr(0, 32);
}

// Results of one contender: pared and cpu get one entry per round, while digest keeps just the
// latest.
struct Medida {
  std::string nombre;
  std::vector<double> pared;
  std::vector<double> cpu;
  std::string digest;
  void anota(const b::Tiempo& t, bool externo) {
    pared.push_back(t.pared);
    // An external tool does its work in a child process, so this program's own CPU time would miss
    // nearly all of it.
    cpu.push_back(externo ? t.cpu_hijos : t.cpu);
  }
};

}  // namespace

// Exits with 2 for unusable arguments and with 1 for an exception or differing digests. The speed
// ratio is only printed and does not change the exit code.
int main(int argc, char** argv) {
  b::Argumentos args(argc, argv);
  const std::int64_t megas = args.entero("mib", 1024);
  const int repeticiones = static_cast<int>(args.entero("repeticiones", 3));
  args.termina("bench_md5 [--carpeta DIR] [--mib 1024] [--repeticiones 3]");
  if (megas <= 0 || repeticiones <= 0) return 2;

  try {
    b::CarpetaBench carpeta(args.carpeta(), "md5");
    const tvh::fs::path fichero = carpeta / "azar.bin";
    const std::int64_t bytes = megas * 1048576;

    std::cout << "fichero: " << b::mib(bytes) << " de bytes al azar en " << fichero.string() << std::endl;
    b::Azar azar(20240611);
    double t_creacion = b::cronometra([&] { b::escribe_azar(fichero, bytes, azar); });
    std::cout << "creado en " << b::con_decimales(t_creacion, 2) << " s; calentando la caché de páginas"
              << std::endl;
    // Without this pass the first contender could pay for disk reads that the later ones are
    // spared.
    b::lee_entero(fichero);

    Medida nuestra{"md5_fichero", {}, {}, {}};
    Medida openssl{"openssl", {}, {}, {}};
    Medida md5sum{"md5sum", {}, {}, {}};
    // The command is a single string, so the path is quoted in case the folder holds spaces.
    const std::string orden_openssl = "openssl dgst -md5 " + b::comillas(fichero);
    const std::string orden_md5sum = "md5sum " + b::comillas(fichero);

    // Interleaved, so that a slow moment of the machine hits every contender alike.
    b::informa_carga("al empezar");
    for (int r = 0; r < repeticiones; ++r) {
      // The tools are timed from launch to the end of their output, so starting a process counts
      // against them but not against md5_fichero. A larger file makes that share smaller.
      nuestra.anota(b::mide([&] { nuestra.digest = tvh::md5_fichero(fichero); }), false);
      std::string salida;
      openssl.anota(b::mide([&] { salida = b::salida_de(orden_openssl); }), true);
      // openssl prints the digest at the end of its line, md5sum at the start, hence the different
      // flag.
      openssl.digest = digest_de(salida, true);
      md5sum.anota(b::mide([&] { salida = b::salida_de(orden_md5sum); }), true);
      md5sum.digest = digest_de(salida, false);
    }
    b::informa_carga("al acabar");

    // Checked before any speed is printed: a fast but wrong digest is worth nothing. Each round
    // overwrites the digest, so it is the last round that is compared.
    if (nuestra.digest != openssl.digest || nuestra.digest != md5sum.digest) {
      std::cerr << "ERROR: digests distintos: md5_fichero " << nuestra.digest << ", openssl " << openssl.digest
                << ", md5sum " << md5sum.digest << std::endl;
      return 1;
    }
    std::cout << "digest " << nuestra.digest << " (igual en las tres)" << std::endl;

    std::cout << "mejor de " << repeticiones << ", MB = 10^6 bytes (pared; CPU entre paréntesis):" << std::endl;
    for (const Medida* m : {&nuestra, &openssl, &md5sum}) {
      // The best wall time and the best CPU time are picked separately and may come from different
      // rounds.
      double t = b::mejor(m->pared);
      std::cout << "  " << b::rellena(m->nombre, 12) << b::con_decimales(t, 3)
                << " s  " << b::con_decimales(b::mb_s(bytes, t), 0) << " MB/s  ("
                << b::con_decimales(b::mb_s(bytes, b::mejor(m->cpu)), 0) << " MB/s de CPU)" << std::endl;
    }
    const double v_nuestra = b::mb_s(bytes, b::mejor(nuestra.pared));
    const double v_openssl = b::mb_s(bytes, b::mejor(openssl.pared));
    const double v_md5sum = b::mb_s(bytes, b::mejor(md5sum.pared));
    std::cout << "referencia secundaria: md5_fichero/md5sum = " << b::con_decimales(v_nuestra / v_md5sum, 2)
              << std::endl;
    // Times are divided openssl first, so more than 1 means md5_fichero used less CPU: 2.0 s
    // against 1.6 s gives 1.25.
    std::cout << "con tiempo de CPU: md5_fichero/openssl = "
              << b::con_decimales(b::mejor(openssl.cpu) / b::mejor(nuestra.cpu), 2) << std::endl;
    // Here speeds are divided, so ours goes on top: 570 against 600 MB/s is 0.95, just on the
    // target.
    b::linea_ratio("md5_fichero/openssl", v_nuestra / v_openssl, ">=", 0.95);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
