// The rules that turn a manifest's paths into places in the install folder: which
// names may be written at all, and which spellings name the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvh {

namespace fs = std::filesystem;

// The path of manifest entry `rel` inside `raiz`. Throws Error
// "ruta no valida en el manifest: '<rel>'" (control characters shown as \u00XX)
// for anything that could leave `raiz`, that Windows cannot hold as a name, that
// lies in the launcher's own `.tvh` folder, that would collide with the side
// files of a download (`.part`, `.part.json`, `.tmp`), or whose name would pass
// 255 bytes once the longest side file's suffix is added. The same rule on every
// platform, so that a manifest is judged alike wherever it is read.
fs::path ruta_segura(const fs::path& raiz, std::string_view rel);
// The same judgement, giving `rel` below the install folder in `destino`: its
// components joined by `/`, without empty or "." ones (what AtributosBajo takes).
// `destino` is reused, so a pass over every entry allocates nothing per path.
void ruta_relativa_segura(std::string_view rel, std::string& destino);
// Whether the file name `nombre` (one component) is a side file of a download or
// a temporary (`.part`, `.part.json`, `.tmp`, in any case): never a manifest's
// name, and never part of a client.
bool es_nombre_auxiliar(std::string_view nombre);

// What two manifest paths naming the same file have in common on any file system
// the game lives on: `/` as the only separator, no empty or "." components, every
// letter in the upper case the file system compares it by when case does not
// count (Windows' rule, applied on every platform so that a manifest is judged
// alike wherever it is read: "montaña" and "MONTAÑA" are one file).
std::string clave_de_ruta(std::string_view rel);

// The paths of the `files` entries met so far, by clave_de_ruta, and the folders
// they lie in. Owned by one thread. Flat tables of views, without one allocation
// per path: a check of a whole client notes every entry, and its cost is measured
// against one stat each.
class RutasVistas {
 public:
  // `previstas`: how many paths will be noted, so that the table need not grow.
  explicit RutasVistas(std::size_t previstas = 0);
  // Keeps a view of `rel`, whose text must outlive this object. Throws Error
  // "ruta repetida en el manifest: '<rel>' (ya está como '<anterior>')" when an
  // earlier entry names the same file, and "ruta en conflicto en el manifest: …"
  // when `rel` is a folder of an earlier entry or an earlier entry is one of its
  // folders (`Data` beside `Data/x`): one of them could never be installed.
  void anota(std::string_view rel);
  // The same giving the fault instead of throwing it (nothing kept then).
  std::optional<std::string> anota_o_motivo(std::string_view rel);
  // The same without any judgement: false, and nothing kept, when an earlier
  // entry names the same file.
  bool anota_si_nueva(std::string_view rel);
  // The earlier entry's path that names the same file as `rel`, or none.
  std::optional<std::string_view> busca(std::string_view rel) const;
  // Whether `rel` names a folder that holds a noted entry.
  bool es_carpeta_de_alguna(std::string_view rel) const;

 private:
  // Small, so that the table stays in the processor's caches: the high half of
  // the key's fingerprint and the place of the path in rutas_ plus one (0: free).
  struct Casilla {
    std::uint32_t huella = 0;
    std::uint32_t ruta = 0;
  };
  // A folder: named by the first `largo` bytes of a noted path.
  struct Carpeta {
    std::uint32_t huella = 0;
    std::uint32_t ruta = 0;
    std::uint32_t largo = 0;
  };
  std::optional<std::string> anade(std::string_view rel, bool exige);
  // The slot holding a path with the key of `rel`, or the free slot where it goes.
  std::size_t casilla_de(std::string_view rel, std::uint64_t huella) const;
  std::size_t carpeta_de(std::string_view carpeta, std::uint64_t huella) const;
  void crece();
  void crece_carpetas();

  std::vector<Casilla> casillas_;
  std::vector<Carpeta> carpetas_;
  std::size_t carpetas_usadas_ = 0;
  std::vector<std::string_view> rutas_;
};

}  // namespace tvh
