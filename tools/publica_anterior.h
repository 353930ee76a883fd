// What the manifests published before tell the next one (tvh-publica --anterior):
// the paths they published and those they asked to delete, which the next one's
// "borrar" carries on, and the highest "serie", which its signature passes. Read
// a piece of the file at a time in one pass, without a document tree and without
// keeping the paths: a client of a million files has manifests of a hundred
// megabytes, and what the next manifest needs of them is only what it deletes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
  // Judges the manifests at `rutas` (before anything else is done) and keeps
  // their highest serie. A name no launcher would accept is reported on stderr
  // and left out. Throws ErrorAnterior when one is no manifest (not JSON, no
  // "files" list, an entry without "path", a "borrar" that is not a list of
  // texts, nested beyond 64 levels, larger than a manifest may be).
  explicit Anteriores(std::vector<fs::path> rutas);

  // Reads them again, calling `visita(ruta, fichero)` for each path they name:
  // `fichero` when a manifest published it, not only asked to delete it. A path
  // may come more than once.
  void recorre(const std::function<void(std::string_view ruta, bool fichero)>& visita) const;

  // The highest "serie" of the manifests; none when none had one. Throws
  // ErrorAnterior naming the manifest whose "serie" is no integer from 0 to 2^63-2.
  std::optional<std::int64_t> serie() const;

 private:
  struct Serie {
    bool con = false;
    bool buena = false;
    std::int64_t valor = 0;
  };
  // One pass over `p`; `avisa`: names left out are reported.
  Serie lee(const fs::path& p, const std::function<void(std::string_view, bool)>& visita, bool avisa) const;

  std::vector<fs::path> rutas_;
  std::optional<std::int64_t> serie_;
  std::string serie_mala_;  // the manifest with a "serie" that is no such integer
};

}  // namespace tvh::anteriores
