// Child process for the process tests. Usage:
//   tvh-hijo-prueba [opciones] <informe|-> <espera_ms> [argumentos...]
//     --codigo N        exits with N
//     --error TEXTO     writes TEXTO to standard error
//     --mucho-error N   writes N bytes 'e' to standard error, then
//     --mucho-salida N  N bytes 's' to standard output (before the report)
//     --nieto MS        starts a copy of itself that holds our standard handles
//                       for MS milliseconds; reports its pid
//     --apunta FICHERO  writes that pid to FICHERO at once
//     --portal V        reported as "portal" (the connector's own option)
//   tvh-hijo-prueba --vivo PID | --mata PID
// Waits espera_ms, then reports what it received, one "clave<TAB>valor" per line:
// working folder, where standard input comes from, each argument, the environment
// and what only the platform can tell. A report file is written whole (temporary,
// then renamed), so a test that sees it sees all of it; "-" writes to standard output.
#include "tests/soporte/hijo_prueba.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace hijo {

namespace {

std::string utf8_de_ruta(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path ruta_de_utf8(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

}  // namespace

int principal(const std::vector<std::string>& args) {
  salida_binaria();
  if (args.size() == 3 && args[1] == "--vivo") return vivo(args[2]) ? 0 : 1;
  if (args.size() == 3 && args[1] == "--mata") {
    mata(args[2]);
    return 0;
  }
  std::size_t i = 1;
  int codigo = 0;
  std::string nieto, portal;
  for (; i + 1 < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    const std::string& o = args[i];
    const std::string& v = args[i + 1];
    if (o == "--codigo") {
      codigo = std::stoi(v);
    } else if (o == "--error") {
      std::cerr << v << std::flush;
    } else if (o == "--mucho-error") {
      std::cerr << std::string(std::stoul(v), 'e') << std::flush;
    } else if (o == "--mucho-salida") {
      std::cout << std::string(std::stoul(v), 's') << std::flush;
    } else if (o == "--nieto") {
      nieto = lanza_nieto(args[0], std::stoi(v));
    } else if (o == "--apunta") {
      std::ofstream(ruta_de_utf8(v), std::ios::binary) << nieto;
    } else if (o == "--portal") {
      portal = v;
    }
  }
  if (args.size() < i + 2) {
    std::cerr << "uso: tvh-hijo-prueba [opciones] <informe|-> <espera_ms> [argumentos...]\n";
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[i + 1])));
  std::ostringstream o;
  std::error_code ec;
  o << "cwd\t" << utf8_de_ruta(std::filesystem::current_path(ec)) << "\n";
  o << "entrada\t" << entrada() << "\n";
  for (const auto& [k, v] : propios()) o << k << "\t" << v << "\n";
  if (!nieto.empty()) o << "nieto\t" << nieto << "\n";
  if (!portal.empty()) o << "portal\t" << portal << "\n";
  for (std::size_t a = i + 2; a < args.size(); ++a) o << "arg\t" << args[a] << "\n";
  for (const std::string& e : entorno()) o << "env\t" << e << "\n";
  const std::string& destino = args[i];
  if (destino == "-") {
    std::cout << o.str() << std::flush;
    return codigo;
  }
  std::filesystem::path d = ruta_de_utf8(destino);
  std::filesystem::path temporal = d;
  temporal += ".tmp";
  std::ofstream(temporal, std::ios::binary) << o.str();
  std::filesystem::rename(temporal, d, ec);
  return ec ? 1 : codigo;
}

}  // namespace hijo
