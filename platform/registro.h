// The current user's registry, as far as the launcher needs it: string values
// under a key path. Backends: registro_win32.cc (HKEY_CURRENT_USER) and
// registro_fichero.cc, a small JSON store that stands in for it where the platform
// has no registry.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tvh {

// Thread-safe.
class Registro {
 public:
  virtual ~Registro() = default;
  // The data of value `nombre` under `clave`, as text (numbers in decimal); none
  // when the key or the value is missing or cannot be read.
  virtual std::optional<std::string> lee(const std::string& clave, const std::string& nombre) = 0;
  // Creates the key when missing and writes a string value, replacing any value
  // of that name whatever its type. Throws Error.
  virtual void escribe(const std::string& clave, const std::string& nombre, const std::string& valor) = 0;
};

// The current user's registry of this platform. `carpeta` is where a stand-in
// store keeps its file (the launcher's settings folder); Windows ignores it.
std::unique_ptr<Registro> registro_usuario(const std::filesystem::path& carpeta);

}  // namespace tvh
