// Stand-ins for the registry and a started process, for the game start's tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/consola.h"
#include "platform/error.h"
#include "platform/registro.h"

namespace tvh::prueba {

// In-memory registry with a switch to refuse writes.
class RegistroFalso : public Registro {
 public:
  // A missing key and a missing value both give nullopt. Looking up with find keeps a read from
  // creating an empty key in datos.
  std::optional<std::string> lee(const std::string& clave, const std::string& nombre) override {
    std::lock_guard<std::mutex> g(m);
    auto k = datos.find(clave);
    if (k == datos.end()) return std::nullopt;
    auto v = k->second.find(nombre);
    if (v == k->second.end()) return std::nullopt;
    return v->second;
  }
  void escribe(const std::string& clave, const std::string& nombre, const std::string& valor) override {
    std::lock_guard<std::mutex> g(m);
    // Thrown before anything changes, so escrituras counts only the writes that were stored.
    if (rechaza) throw Error("acceso denegado al registro");
    datos[clave][nombre] = valor;
    ++escrituras;
  }
  std::mutex m;
  std::map<std::string, std::map<std::string, std::string>> datos;
  bool rechaza = false;
  int escrituras = 0;
};

class ProcesoFalso : public Proceso {
 public:
  // A negative codigo means still running; zero or more is the exit code.
  std::optional<int> termino() override { return codigo.load() < 0 ? std::nullopt : std::optional<int>(codigo.load()); }
  void mata() override {
    matado = true;
    int corriendo = -1;
    // Only a running process takes code 1: if codigo is already 0, the exchange fails and 0 stays,
    // though matado still becomes true.
    codigo.compare_exchange_strong(corriendo, 1);
  }
  std::atomic<int> codigo{-1};
  std::atomic<bool> matado{false};
};

}  // namespace tvh::prueba
