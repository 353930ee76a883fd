// The stored arguments, the same on every platform (each entry point fills them).
#include "platform/sistema.h"

namespace tvh {

namespace {
std::vector<std::string>& almacen() {
  static std::vector<std::string> a;
  return a;
}
}  // namespace

void fija_argumentos(std::vector<std::string> argumentos) { almacen() = std::move(argumentos); }

const std::vector<std::string>& argumentos_proceso() { return almacen(); }

}  // namespace tvh
