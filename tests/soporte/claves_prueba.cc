/*
 * Turns a test key's name into its PEM path under TVH_CLAVES_PRUEBA, from which the public half is
 * read as text and the private half signs data.
 */
#include "tests/soporte/claves_prueba.h"

#include "platform/firma.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {

std::filesystem::path ruta_clave(const std::string& nombre, bool privada) {
  return std::filesystem::path(TVH_CLAVES_PRUEBA) / (nombre + (privada ? "_privada.pem" : "_publica.pem"));
}

std::string clave_publica(const std::string& nombre) { return lee(ruta_clave(nombre, false)); }

std::string firma_prueba(std::string_view datos, const std::string& nombre) {
  return a_base64(firma_datos(lee(ruta_clave(nombre, true)), datos)) + "\n";
}

}  // namespace tvh::prueba
