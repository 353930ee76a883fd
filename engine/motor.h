// The content engine: one Motor per verification or download job.
//
// Threads: created on the GUI thread (cheaply: nothing is read from disk there),
// then used on the job's background thread; during a download also by HILOS worker
// threads and the progress monitor. A lock guards the hash cache; the counters and
// the pause flag are atomics any thread may read, and `pausa()` may come from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ficheros.h"
#include "platform/http.h"
#include "platform/md5.h"
#include "platform/md5_par.h"
#include "platform/reloj.h"
#include "platform/sistema.h"
#include "comun/configuracion.h"
#include "comun/eventos.h"
#include "comun/ocupado.h"
#include "engine/cache.h"
#include "engine/fuentes.h"
#include "engine/limite.h"
#include "engine/manifest.h"
#include "engine/propios.h"
#include "engine/tabla_cache.h"

namespace tvh {

namespace fs = std::filesystem;

// Raised by engine operations when the pause flag is found set. No text of its own.
class Pausado : public std::exception {
 public:
  const char* what() const noexcept override { return "Pausado"; }
};

// A manual-reset flag: once set it stays set.
class Bandera {
 public:
  void pon() { v_.store(true, std::memory_order_release); }
  bool puesta() const { return v_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> v_{false};
};

// Digest of a file in 4 MiB blocks. `avance` receives each block's length; the
// pause flag is tested after each block (so an empty file hashes even when paused).
std::string md5_fichero(const fs::path& p, const Bandera* parar = nullptr,
                        const std::function<void(std::int64_t)>& avance = {});
// The same with the digests of its chunks of `trozo` bytes (32 hexadecimal digits
// each, in order), computed in the same pass at about the same cost.
std::pair<std::string, std::string> md5_y_trozos(const fs::path& p, std::int64_t trozo, const Bandera* parar = nullptr,
                                                 const std::function<void(std::int64_t)>& avance = {});
// The hexadecimal digits of `trozos`, one after another.
std::string hex_de_trozos(std::span<const Resumen> trozos);

// Bytes are vouched for only as they were hashed. Kept beside one open file a
// download writes: its identity after each of the download's own writes, looked at
// again before the next one and at the end, so that another program's write into
// it between them (or another file put at its name) loses the proof. A write of
// another program within the same tick of the file system's clock as one of ours
// cannot be told from it.
class VigiaEscritura {
 public:
  explicit VigiaEscritura(Fichero& f) : f_(f), ultima_(f.identidad()) {}
  void antes_de_escribir() {
    if (!tocado_ && !f_.identidad().sin_cambios(ultima_)) tocado_ = true;
  }
  void tras_escribir() { ultima_ = f_.identidad(); }
  // True when nothing but this download changed the file, and `ruta` still names it.
  bool intacto(const fs::path& ruta) {
    antes_de_escribir();
    const std::optional<Identidad> en_ruta = identidad(ruta);
    return !tocado_ && en_ruta && en_ruta->mismo_fichero(ultima_);
  }

 private:
  Fichero& f_;
  Identidad ultima_;
  bool tocado_ = false;
};

// What the engine reaches outside the process through. Tests replace them.
struct ServiciosMotor {
  ClienteHttp* http = nullptr;  // none: a client of the system's own
  Reloj* reloj = nullptr;       // none: the system clock
  double tiempo_max = 30;       // HTTP time-out, seconds (tests shorten it)
  double ventana_lenta = 60;    // stall window of a body, seconds (tests shorten it)
  double ventana_caudal = 300;  // window of the throughput floor, seconds (tests shorten it)
  // Files a verification hashes at once; 0: the cores on solid-state storage, one
  // on a rotating disk or storage that cannot be told.
  int hilos_verificacion = 0;
  // A request a busy server keeps turning away ("come back later") waits without
  // end with a window, which the player can pause; an unattended run gives up on
  // it after this many seconds of such answers (0: never).
  double espera_ocupado_max = 0;
  // Numbers in [0, 1) for the back-off's jitter; none: the system's.
  std::function<double()> azar = nullptr;
  // The download speed limit, shared with whoever may change it while a download
  // runs; none: no limit.
  std::shared_ptr<LimiteDescarga> limite = nullptr;
};

class Motor {
 public:
  // The manifest is shared, not copied: the controller keeps the same one, and a
  // whole client's is tens of megabytes as text.
  Motor(std::shared_ptr<const Manifest> manifest, const std::string& manifest_url, fs::path raiz_motor,
        ColaEventos& eventos, FuncionLog log_motor, ServiciosMotor servicios = {});
  // The same from a document (tests and tools that build one).
  Motor(const Json& manifest, const std::string& manifest_url, fs::path raiz_motor, ColaEventos& eventos,
        FuncionLog log_motor, ServiciosMotor servicios = {})
      : Motor(Manifest::de_json(manifest), manifest_url, std::move(raiz_motor), eventos, std::move(log_motor),
              servicios) {}
  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;

  // --- Job control, from any thread ---
  // Asks the running job to stop at its next look at the flag; it then throws Pausado.
  void pausa() { parar_.pon(); }
  // Bytes of the current download: done (taken back when an attempt fails), in
  // all, received from the network (never taken back), and received and kept
  // (taken back with the attempt: what the speed counts).
  struct Avance {
    std::int64_t hechos = 0;
    std::int64_t total = 0;
    std::int64_t bajados = 0;
    std::int64_t guardados = 0;
  };
  Avance avance() const { return {hechos_.load(), total_.load(), bajados_.load(), guardados_.load()}; }

  // --- Jobs, on the job's thread ---
  // The verification pass: the entries that must be fetched, by index. `completo`:
  // every file hashed, whatever the hash cache says.
  std::vector<std::uint32_t> comprobar(bool completo);
  // After `comprobar`: the most a download of what it found would fetch, as far as
  // the pass could tell before any byte travels. A chunked file found in place at
  // its size whose chunk digests are known (computed by the pass, or recorded with
  // these attributes) counts only the chunks that differ, which is what its
  // download asks for at most; any other file counts whole (a `.part`, an old copy
  // or moved blocks may still spare some of it). Any thread, once it returned.
  std::int64_t a_traer() const { return a_traer_.load(); }
  // Entries `indices` of the manifest into place, several at once. Throws Pausado
  // when paused, Error with the first failure's text.
  void descargar(std::vector<std::uint32_t> indices);
  // `texto` whole as the launcher's own file `.tvh/<nombre>` (through a temporary
  // beside it), whatever of another kind stood at either name. Throws Error.
  void escribe_propio(const std::string& nombre, std::string_view texto);

 private:
  // Destroyed last, once the records are freed: what a job held goes back to the
  // system when its Motor does, rather than staying with an idle launcher.
  struct DevuelveMemoria {
    DevuelveMemoria() = default;
    DevuelveMemoria(const DevuelveMemoria&) = delete;
    DevuelveMemoria& operator=(const DevuelveMemoria&) = delete;
    ~DevuelveMemoria() { devuelve_memoria_libre(); }
  };
  DevuelveMemoria devuelve_memoria_;

  // Members, in the order they are set.
  const std::shared_ptr<const Manifest> manifest_;
  const Manifest& m_;
  const fs::path raiz_;
  ColaEventos& ev_;
  const FuncionLog log_;
  // Block maps are beside it.
  const std::string url_manifest_;
  const std::int64_t trozo_;
  Reloj* const reloj_;
  Fuentes fuentes_;
  Bandera parar_;
  std::atomic<std::int64_t> hechos_{0};
  std::atomic<std::int64_t> total_{0};
  double t0_ = 0;
  std::atomic<std::int64_t> bajados_{0};
  std::atomic<std::int64_t> guardados_{0};
  std::atomic<std::int64_t> a_traer_{0};
  CacheHashes cache_;

  Reloj& reloj() { return *reloj_; }
  // The cache's records are saved to its file, making room for it first.
  void guarda_cache();
  // Entry `i` of the manifest into place.
  void descarga(std::uint32_t i);

  // --- Ranged transfer (transferencia.cc) ---
  std::unique_ptr<RespuestaHttp> peticion(const std::string& url,
                                           std::optional<std::pair<std::int64_t, std::int64_t>> rango = {});
  // Takes back what a failed attempt counted as done and kept.
  void deshaz(std::int64_t& cuenta);
  // Bytes [desde, desde + n) of entry `e` into `f` at the same offsets, hashed in
  // order as they arrive (`tambien`, when given, sees the same bytes, hashed in the
  // same pass), from the store chosen for them (`fuente` says which: the one to
  // blame should the attempt fail); returns their digest. `rango`: asked as a
  // range, else the whole file (desde 0, n its size). A store that would deliver
  // the rest much later than another is left mid-way and the rest asked of that
  // one; the bytes already there stay. `vigia`, when given, watches `f` around
  // each write. Every range a download asks for passes here, whole chunks and runs
  // of blocks alike (never across a chunk's end), so where a range is served from
  // is decided in this one place. Memory stays at a few pieces whatever size the
  // manifest declares. From 4 MiB on, the digests run on a thread of their own
  // while this one reads and writes.
  std::string trae(const Entrada& e, Fichero& f, std::int64_t desde, std::int64_t n, bool rango,
                   std::int64_t& cuenta, std::size_t& fuente, Md5Valor* tambien = nullptr,
                   VigiaEscritura* vigia = nullptr);

  // Makes room for entry `rel`: what stands where this version needs a folder or
  // the file (a file where a folder goes, a folder or a link where the file goes)
  // is moved aside when nothing listed is in it.
  void despeja_sitio(const std::string& rel);
  // The side files of entry `relativa` (its safe relative name) of `tam` bytes,
  // before its download: whatever stands at their names that the launcher cannot prove it
  // made is moved aside, and a link or anything but a file or folder removed.
  void prepara_laterales(const std::string& relativa, std::int64_t tam);
  // The launcher's own name `rel` (below `.tvh`, or a side file) of the wrong
  // kind: a folder is moved aside, a link or anything but a regular file removed,
  // each logged, so that a file can be made there.
  void despeja_lateral(const std::string& rel);
  // A `.part` with more than one name shares its bytes with a file elsewhere (a
  // backup made of hard links, a client installed from a publishing folder's
  // objects): it is copied to a file of its own, which takes its name, before
  // anything is written into it.
  void separa_enlaces(const fs::path& part, const std::string& rel_part);
  // The bytes of `origen` into a fresh file `destino` (noted as the launcher's,
  // as `rel_destino`); the pause is looked at between pieces.
  void copia_propia(const fs::path& origen, const fs::path& destino, const std::string& rel_destino);
  // The install folder's lock for the length of a job. Throws Error
  // "otro programa está instalando en esta carpeta" when another holds it.
  // `exige`: a lock file that cannot be made fails the job too (a download must
  // write anyway); otherwise that is logged and the job goes on without it.
  std::unique_ptr<Cerrojo> toma_cerrojo(bool exige);
  void descarga_entera(const Entrada& e, const std::string& md5, const fs::path& dest, const fs::path& part);
  // `reusa` false: nothing that stands there is kept (after the disk failed to read it).
  void descarga_por_trozos(const Entrada& e, const std::string& md5, const fs::path& dest, const fs::path& part,
                           const fs::path& estado, const std::vector<std::string>& trozos, bool reusa);
  // The disk returned a read error for entry `rel`: logged with the path and
  // told to the window, and the file counts as damaged.
  void lectura_fallida(const std::string& rel, const std::exception& ex);
  // What a chunked file's download may take its bytes from besides the network:
  // an earlier copy of the file, the `.part` itself, the file's block map
  // (reuso.h, reuso.cc).
  class Bloques;
  friend class Bloques;
  // The steps of a chunked download before its transfer. What may be kept of
  // what stands at `dest`, `part` and `estado` (each candidate still to be proven
  // from its bytes), the sources it lends `bloques`, with the file moved to
  // `part` when it is to be rebuilt there. `reusa` false: after a read the disk
  // refused, nothing that stands there is taken again.
  struct Reutilizable {
    std::set<std::int64_t> candidatos;
    // Chunks the hash cache proves for the file found in place, and the whole
    // digest it holds for those same bytes.
    std::set<std::int64_t> de_la_cache;
    std::string md5_de_la_cache;
    bool confiado = false;  // the side file beside `part` was this file's
  };
  Reutilizable reutilizable(const Entrada& e, const std::string& md5_entrada, const fs::path& dest,
                            const fs::path& part, const fs::path& estado, const std::vector<std::string>& trozos,
                            const std::string& rel_part, bool reusa, Bloques& bloques);
  void da_longitud(const fs::path& part, const std::string& rel_part, std::int64_t tam);
  // The proven `part` into place at `dest`, its side file gone, and the cache told
  // its chunk list, with its whole digest when `entero_visto` (every byte hashed as
  // one file; else `de_la_cache` chunks were proven by the check's pass alone).
  void coloca_trozos(const Entrada& e, const std::string& md5_entrada, const fs::path& dest, const fs::path& part,
                     const fs::path& estado, const std::string& rel_part, bool entero_visto,
                     std::size_t de_la_cache);
  // Whether the `largo` bytes of `f` at `ini` have the digest `esperado`; `total`,
  // the whole file's digest up to `ini`, sees them too and is kept only when they do.
  bool prueba_trozo(Fichero& f, std::int64_t ini, std::int64_t largo, const std::string& esperado, Md5Valor& total);
  // Another listed or obsolete file that the hash cache says holds entry `e`'s
  // bytes (digest `md5`, its size), still as recorded; its path under the root.
  std::optional<fs::path> busca_copia(const Entrada& e, const std::string& md5);
  // A whole file taken from such a copy, its digest checked on the way: whether it
  // is in place.
  bool copia_entera(const Entrada& e, const std::string& md5, const fs::path& dest, const fs::path& part);
  // After a failed attempt of `que`: when `ex` is a busy server's answer or a
  // refused connection, waits as it asks (through the clock, the pause flag looked
  // at every second; a refused connection's wait ends as soon as any request of
  // the download is answered) and returns true; false for any other failure.
  // Throws Error naming `que` when an unattended run has waited its bound since
  // `desde` (set at the first such answer).
  bool espera_si_ocupado(const std::string& que, const std::exception& ex, EsperaOcupado& espera, double& desde);
  // One read of `r` into `destino`, at most `n` bytes, counted as received and
  // kept (`cuenta` with it) and paid to the speed limit. Throws Pausado or Error
  // "conexion cortada".
  // `espera`, when given, gains the seconds spent waiting for the bytes.
  std::size_t lee_red(RespuestaHttp& r, char* destino, std::size_t n, std::int64_t& cuenta,
                      double* espera = nullptr);
  // Waits, through the clock, what the speed limit asks after `n` bytes.
  void frena(std::int64_t n);
  // A request was answered: the network is there, and every wait for a refused
  // connection ends.
  void conexion_vuelve();
  // Waits `segundos` for a refused connection; true when a request was answered
  // meanwhile and the wait ended early. Throws Pausado.
  bool espera_conexion(double segundos);
  // After a failed attempt at `e` from store `s`: with another store to go to, `s`
  // rests and the attempt moves there at once (true, logged); false when there
  // is none, and the caller waits as it would with a single store.
  bool cambia_de_fuente(const Entrada& e, std::size_t s, const std::string& que, const std::exception& ex);
  // The attempts at one piece of `e` (a whole file or one chunk; `que` in the
  // log), whole files and chunks alike: `intento(cuenta, fuente)` makes one,
  // counting its bytes and naming the store it asked, and returns once the piece
  // is in. After an attempt that failed or was paused its count is taken back and
  // `limpia(pausa)` runs; a pause then passes on. Another store is tried at once,
  // and a busy server is waited out, neither as an attempt; another program's
  // bytes cost an attempt and no wait; any other failure is logged and the next
  // attempt waits its back-off (after the last one too when
  // `espera_tras_el_ultimo`). None when an attempt succeeded, else the last
  // failure's text once `intentos` have failed.
  std::optional<std::string> reintenta(const Entrada& e, const std::string& que, int intentos,
                                       bool espera_tras_el_ultimo,
                                       const std::function<void(std::int64_t&, std::size_t&)>& intento,
                                       const std::function<void(bool pausa)>& limpia);
  // Files hashed at once by a verification.
  int hilos_para_verificar() const;
  // The steps of a verification pass. What a look at every entry's attributes
  // (and the hash cache) finds: missing or known bad, and still to be hashed;
  // throws as the first entry in the manifest's order that cannot be judged.
  // `hilos_disco`: the files the storage reads at once, asked only when needed.
  struct Vistas {
    std::vector<std::uint32_t> falta, verificar;
  };
  Vistas mira_entradas(bool completo, const std::function<std::size_t()>& hilos_disco);
  // Hashes entries `verificar` on several threads, recording them in the cache;
  // those that differ from the manifest, in its order.
  std::vector<std::uint32_t> verifica(const std::vector<std::uint32_t>& verificar,
                                      const std::function<std::size_t()>& hilos_disco);
  // Deletes what the manifest lists as obsolete and the launcher's leftovers,
  // keeping a moved file's old copy while an entry of `falta` can be copied from it.
  void quita_sobrantes(const std::vector<std::uint32_t>& falta);

  ClienteHttp* http_;
  double tiempo_max_;
  double ventana_lenta_;
  double ventana_caudal_;
  int hilos_verificacion_;
  double espera_ocupado_max_;
  std::function<double()> azar_;
  std::shared_ptr<LimiteDescarga> limite_;
  // When the latest wait for a busy server, and for a refused connection, ends:
  // the monitor tells the player while nothing arrives.
  std::atomic<double> ocupado_hasta_{0};
  std::atomic<double> sin_conexion_hasta_{0};
  // Given when a request is answered while some wait for a refused connection;
  // then replaced for the next waits.
  std::mutex m_vuelta_;
  std::shared_ptr<Aviso> vuelta_ = std::make_shared<Aviso>();
  std::atomic<int> esperan_conexion_{0};
  Apartado apartado_;
  RegistroPartes partes_;
  // Held while a download makes room for its file and its folders.
  std::mutex sitio_;
  std::unique_ptr<ClienteHttp> http_propio_;
};

// The launcher's own folder `.tvh` in the install folder, made a folder whatever
// stood there (a file, a link: never written through), which is logged. Returns
// its path. Throws Error when it cannot be made.
fs::path carpeta_propia(const fs::path& raiz, const FuncionLog& log);

}  // namespace tvh
