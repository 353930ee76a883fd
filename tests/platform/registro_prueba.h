// The key under which this process's registry tests write. Unique per process, so
// that runs side by side never meet; on Windows registro_win32_test.cc deletes it
// when the tests end.
#pragma once

#include <random>
#include <string>

namespace tvh::prueba {

inline const std::string& clave_prueba() {
  static const std::string c = "Software\\TVH-prueba-" + std::to_string(std::random_device{}());
  return c;
}

}  // namespace tvh::prueba
