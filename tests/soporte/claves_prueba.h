// The committed test keys (tests/soporte/claves): "prueba" is the key the signed
// test programs are built with, "otra" a key they do not know.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tvh::prueba {

std::filesystem::path ruta_clave(const std::string& nombre, bool privada);
std::string clave_publica(const std::string& nombre = "prueba");
// The text of manifest.json.sig for `datos`: one line of base64.
std::string firma_prueba(std::string_view datos, const std::string& nombre = "prueba");

}  // namespace tvh::prueba
