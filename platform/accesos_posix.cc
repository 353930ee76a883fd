#include "platform/accesos.h"

#include "platform/error.h"

namespace tvh {

// Desktop entries differ by desktop environment; the launcher ships for Windows.
void crea_accesos_directos(const fs::path&, const std::string&, const std::string&) {
  throw Error("este sistema no tiene accesos directos de Windows");
}

}  // namespace tvh
