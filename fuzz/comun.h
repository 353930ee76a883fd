// What the fuzz targets share: a scratch folder per process and the check that
// ends the run. Linux only (the fuzzing build is clang's with libFuzzer).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tvh::fuzz {

namespace fs = std::filesystem;

// A finding: libFuzzer saves the input that led here.
[[noreturn]] inline void falla() { __builtin_trap(); }
inline void exige(bool condicion) {
  if (!condicion) falla();
}

// A fresh folder of this process under the temporary folder ($TMPDIR), made on
// first use and removed when the process ends normally. Every input reuses it:
// a folder per input would cost more than the code under test.
inline const fs::path& carpeta_proceso() {
  struct Carpeta {
    fs::path ruta;
    Carpeta() {
      std::string plantilla = (fs::temp_directory_path() / "tvh-fuzz-XXXXXX").string();
      if (::mkdtemp(plantilla.data()) == nullptr) falla();
      ruta = plantilla;
    }
    ~Carpeta() {
      std::error_code ec;
      fs::remove_all(ruta, ec);
    }
  };
  static const Carpeta c;
  return c.ruta;
}

// `datos` split at every `separador` byte, keeping empty pieces, at most `maximo`
// pieces (the last one keeps the rest, separators included).
inline std::vector<std::string_view> parte(std::string_view datos, char separador,
                                           std::size_t maximo = static_cast<std::size_t>(-1)) {
  std::vector<std::string_view> piezas;
  while (piezas.size() + 1 < maximo) {
    std::size_t k = datos.find(separador);
    if (k == std::string_view::npos) break;
    piezas.push_back(datos.substr(0, k));
    datos.remove_prefix(k + 1);
  }
  piezas.push_back(datos);
  return piezas;
}

}  // namespace tvh::fuzz
