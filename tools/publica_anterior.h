// What the manifests published before tell the next one (tvh-publica --anterior):
// the paths they published and those they asked to delete, which the next one's
// "borrar" carries on, and the highest "serie", which its signature passes. Read
// in one pass over the text, without a document tree, and kept as one block of
// text: a client of a million files has manifests of a hundred megabytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tvh::anteriores {

namespace fs = std::filesystem;

// An earlier manifest that cannot be used: the command line is wrong.
struct ErrorAnterior : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Anteriores {
 public:
  // Adds what the manifest at `p` names. A name no launcher would accept is left
  // out with a warning on stderr. Throws ErrorAnterior when it is no manifest (not
  // JSON, no "files" list, an entry without "path", a "borrar" that is not a list
  // of texts).
  void lee(const fs::path& p);

  // After the last lee(): every path named, in byte order, each once; `fichero`
  // when an earlier manifest published it (not only asked to delete it).
  struct Ruta {
    std::string_view ruta;
    bool fichero;
  };
  const std::vector<Ruta>& rutas();

  // The highest "serie" of the manifests read; none when none had one. Throws
  // ErrorAnterior naming the manifest whose "serie" is no integer from 0 to 2^63-2.
  std::optional<std::int64_t> serie() const;

 private:
  struct Guardada {
    std::size_t desde;
    std::uint32_t largo;
    bool fichero;
  };
  std::string texto_;
  std::vector<Guardada> guardadas_;
  std::vector<Ruta> rutas_;
  bool ordenadas_ = false;
  std::optional<std::int64_t> serie_;
  std::string serie_mala_;  // the manifest with a "serie" that is no such integer
};

}  // namespace tvh::anteriores
