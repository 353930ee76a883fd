// Stands in for the game's connector in tests. Copied into a client folder as
// "Burralis Game Launcher.exe" (and as "Wow.exe"). As the connector it reads
// conector_prueba.txt from its working folder:
//   lineas <text>   prints <text> as a line (repeatable)
//   codigo <n>      exits with <n> (default 0)
//   wow <ms>        starts ./Wow.exe, which stays up <ms> milliseconds
//   espera <ms>     waits before going on
//   candado <ms>    listens on the launcher's lock port for <ms> milliseconds, as
//                   a new launcher that came up after a self-update does
// and writes conector_informe.json (arguments, environment, working folder).
// Run under the name Wow.exe (in any case, as Windows names go) it sleeps for its
// first argument in milliseconds.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "comun/ajustes.h"
#include "platform/consola.h"
#include "platform/servicios.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string nombre = fs::path(argv[0]).filename().string();
  std::transform(nombre.begin(), nombre.end(), nombre.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (nombre == "wow.exe" || nombre == "wow") {
    int ms = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
  }
  nlohmann::json informe;
  informe["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) informe["args"].push_back(argv[i]);
  informe["cwd"] = fs::current_path().string();
  informe["env"] = nlohmann::json::object();
  for (const auto& [k, v] : tvh::entorno_propio()) informe["env"][k] = v;
  std::ofstream("conector_informe.json") << informe.dump(1);

  int codigo = 0;
  std::ifstream guion("conector_prueba.txt");
  for (std::string linea; std::getline(guion, linea);) {
    std::string orden = linea.substr(0, linea.find(' '));
    std::string resto = linea.find(' ') == std::string::npos ? "" : linea.substr(linea.find(' ') + 1);
    if (orden == "lineas") {
      std::printf("%s\n", resto.c_str());
    } else if (orden == "codigo") {
      codigo = std::atoi(resto.c_str());
    } else if (orden == "espera") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(resto.c_str())));
    } else if (orden == "candado") {
      std::intptr_t s = tvh::escucha_local(tvh::PUERTO_CANDADO);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(resto.c_str())));
      tvh::cierra_socket(s);
    } else if (orden == "wow") {
      tvh::lanza_separado(fs::current_path() / "Wow.exe", {resto}, fs::current_path());
    }
  }
  std::fflush(stdout);
  return codigo;
}
