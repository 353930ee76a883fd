// The hash cache: what the launcher knows of each file it hashed (size, time,
// digest, and its chunks' digests), kept in the install folder's
// `.tvh/hashes.json`, so that a warm check reads attributes instead of bytes.
//
// Threads: any. A lock guards the records: verification threads and download
// workers record in it while another thread reads or saves it. The file is read
// by the first call that needs it, on that call's thread (a whole client's takes
// half a second, which a window must not wait), never when the cache is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/configuracion.h"
#include "engine/manifest.h"
#include "engine/tabla_cache.h"
#include "platform/ficheros.h"

namespace tvh {

namespace fs = std::filesystem;

class CacheHashes {
 public:
  // The cache of the install folder `raiz`, for a manifest of chunks of `trozo`
  // bytes; `log` hears what could not be read or saved.
  CacheHashes(const fs::path& raiz, std::int64_t trozo, FuncionLog log);
  CacheHashes(const CacheHashes&) = delete;
  CacheHashes& operator=(const CacheHashes&) = delete;

  // true: known good; false: known bad or missing; none: must be hashed.
  std::optional<bool> ok(std::string_view rel, const fs::path& p, const std::string& md5);
  // The same answer for a file whose attributes were just read.
  std::optional<bool> ok(std::string_view rel, const Atributos& a, const std::string& md5);
  // The same answer for entry `e`, which a record proven by its chunks alone
  // also answers (when they are `e`'s chunks).
  std::optional<bool> ok(const Entrada& e, const Atributos& a);
  // The chunk digests held for `rel` when its record is of these attributes and
  // of this cache's chunk size, with the whole digest beside them ("" when none).
  std::optional<std::pair<std::string, std::string>> trozos(std::string_view rel, const Atributos& a);
  // The digest recorded for `rel` by a record of a known shape, whatever its
  // attributes.
  std::optional<std::string> md5_de(std::string_view rel);
  // Paths other than `excepto` whose records say they hold `tam` bytes of digest
  // `md5` (still to be looked at: the files may have changed since).
  std::vector<std::string> con_bytes(std::int64_t tam, const std::string& md5, std::string_view excepto);

  // `trozos`: the digests of its chunks (as RegistroCache holds them) when known.
  void apunta(const std::string& rel, const fs::path& p, const std::string& md5, std::string trozos = {});
  // The same with the attributes the file had when its digests were taken.
  void apunta(const std::string& rel, const Atributos& a, const std::string& md5, std::string trozos = {});

  // Writes the records through a temporary beside the file; `prepara` runs first
  // (it makes room for both names). Saves are one at a time across every cache,
  // so one save's rename never takes the temporary another is still writing. A
  // save that fails is logged: the files are hashed again next time.
  void guarda(const std::function<void()>& prepara = {});

  // A copy of the records as they stand.
  TablaCache registros();
  // Reads the file now, on the calling thread, if no call has yet: a job reads it
  // before it starts its workers, so the records are allocated where the job runs.
  void asegura();

 private:
  void carga();

  const fs::path ruta_;
  const std::int64_t trozo_;
  const FuncionLog log_;
  std::once_flag leida_;
  std::mutex m_;
  TablaCache tabla_;
};

// The records of a hash cache file's text. Anything unreadable gives an empty or
// partial cache (said in `log` when given), never an error: the files are hashed
// again.
TablaCache lee_cache(std::string_view texto, const FuncionLog& log = {});
// The same read from an open file in blocks, never whole in memory; past
// kManifestMaximo bytes it is unreadable.
TablaCache lee_cache(Fichero& f, const FuncionLog& log = {});
// The text of a hash cache file holding `cache`: one line, pure ASCII, the records
// read in another shape as they were read.
std::string texto_cache(const TablaCache& cache);
// The same text in pieces of about a megabyte, handed to `sale` in order.
void escribe_cache(const TablaCache& cache, const std::function<void(std::string_view)>& sale);

}  // namespace tvh
