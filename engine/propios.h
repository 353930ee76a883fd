// What in the install folder is the launcher's own. It owns the client's listed
// files and the side files it made; anything else is the player's, and is moved
// aside when it stands in a listed file's way, never deleted (only `borrar` deletes
// an unlisted path, and only the paths it names).
//
// Threads: an Apartado and a RegistroPartes are shared by a job's workers; every
// member may be called from any of them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "comun/configuracion.h"
#include "platform/ficheros.h"

namespace tvh {

namespace fs = std::filesystem;

// The side files of a download of `x`, by suffix: the file being built, its chunk
// state, the state's temporary, and the fresh copy of a `.part` that had other
// names. The manifest can list no name of these shapes.
inline constexpr std::string_view kSufijosLaterales[] = {".part", ".part.json", ".part.json.tmp", ".part.tmp"};

// Where one job puts aside what it must move: `.tvh/apartado/<fecha>/<ruta>`, the
// path it had, so the player finds it by the name it had.
class Apartado {
 public:
  // `aviso` is told of each move, with the names relative to the install folder.
  using Aviso = std::function<void(const std::string& ruta, const std::string& destino)>;
  Apartado(fs::path raiz, FuncionLog log, Aviso aviso);

  // Moves what stands at `rel` (a file, a link as itself, a folder with all it
  // holds) aside, logs why and tells the aviso. Returns where it went, relative to
  // the install folder. Throws Error naming the path and what to do when it cannot
  // be moved (on another disk behind a folder link, a refusal of the system).
  std::string aparta(const std::string& rel, const std::string& por_que);

 private:
  const fs::path raiz_;
  const FuncionLog log_;
  const Aviso aviso_;
  std::mutex m_;
  // This job's folder below `.tvh/apartado`, made at the first move.
  std::string carpeta_;
};

// The side files the launcher made, each by its name and the file it was when made
// (`.tvh/partes`, one line each): a leftover of an entry the manifest has since
// dropped is then known as the launcher's own, and may go. A line lost in a crash
// only keeps a leftover; a name the player reused is another file, so never taken.
class RegistroPartes {
 public:
  explicit RegistroPartes(fs::path raiz);
  ~RegistroPartes();
  RegistroPartes(const RegistroPartes&) = delete;
  RegistroPartes& operator=(const RegistroPartes&) = delete;

  // Notes that the launcher has just made the side file `rel` (relative to the
  // install folder, `/` between names). Never throws: a note that cannot be
  // written costs only the proof.
  void apunta(const std::string& rel);
  // Notes that the side file `rel` the launcher made is gone (renamed into place,
  // deleted): a client's worth of downloads leaves no note behind.
  void olvida(const std::string& rel);
  // True when `rel` is a file this launcher noted, and the same file still.
  bool hecho_aqui(const std::string& rel);
  // The names noted, read from the folder once.
  std::map<std::string, Identidad> notas();
  // Keeps only the notes `sigue` answers true for; rewrites the record when that
  // drops any, or when it holds lines of notes already gone. Never throws.
  void conserva(const std::function<bool(const std::string& rel, const Identidad& id)>& sigue);
  // Lets go of the record file (end of a job).
  void cierra();

 private:
  void lee_una_vez();
  // One line at the end of the record, opened once for the job.
  void anade(const std::string& linea);

  struct Nota {
    std::string rel;
    Identidad id;
  };
  const fs::path raiz_;
  std::mutex m_;
  bool leido_ = false;
  // By the name's key (clave_de_ruta): a name is found however it is spelt where
  // the system ignores case.
  std::map<std::string, Nota> notas_;
  // Lines in the record file: more than the notes, and it is worth rewriting.
  std::size_t lineas_ = 0;
  std::unique_ptr<Fichero> f_;
  std::int64_t fin_ = 0;
};

// True when `texto` is a chunk state the launcher writes (the object form, with the
// length, chunk size and digest it was written for): proof that the side file
// holding it is the launcher's. The older bare list of indices proves nothing: a
// player's JSON may be one.
bool es_estado_propio(std::string_view texto);

// True when the side file `rel` (a name ending in one of kSufijosLaterales) is
// provably the launcher's: noted in `registro` as the same file, or a chunk state
// of the launcher's (`.part.json`, `.part.json.tmp`), or a `.part` beside such a
// state written for its length. For a listed entry of `tam_entrada` bytes, about
// to be downloaded, a state of either form the launcher has written (the older a
// bare list of indices, what older builds left mid-download) and the `.part`
// beside it prove each other. Never throws.
bool lateral_propio(const fs::path& raiz, const std::string& rel, RegistroPartes& registro,
                    std::optional<std::int64_t> tam_entrada = std::nullopt);

}  // namespace tvh
