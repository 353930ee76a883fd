// What every platform builds the same way on its own Fichero and reemplaza.
#include "platform/ficheros.h"

namespace tvh {

std::string lee_fichero(const fs::path& p) {
  Fichero f(p, Fichero::Modo::leer);
  std::string s;
  char buf[65536];
  for (std::size_t n; (n = f.lee(buf, sizeof buf)) > 0;) s.append(buf, n);
  return s;
}

void escribe_fichero(const fs::path& p, std::string_view datos, bool confirmar) {
  Fichero f(p, Fichero::Modo::crear);
  f.escribe_en(0, datos.data(), datos.size());
  if (confirmar) f.confirma();
  f.cierra();
}

void escribe_atomico(const fs::path& destino, const fs::path& temporal, std::string_view datos,
                     bool confirmar) {
  escribe_fichero(temporal, datos, confirmar);
  reemplaza(temporal, destino);
}

}  // namespace tvh
