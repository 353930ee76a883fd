// The stores a download's files come from: the manifest's `base_url` first, then
// its `mirrors` (other servers holding the same tree).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comun/configuracion.h"
#include "engine/manifest.h"
#include "platform/reloj.h"

namespace tvh {

// `base_url` and then each usable mirror, resolved against the manifest's own
// address and ending in '/'. A mirror that is not an http(s) address, or that
// repeats one already listed, is passed over with a line in `log`: launchers that
// do not know the key use `base_url` alone, so nothing may fail for it.
std::vector<std::string> bases_de(const Manifest& m, const std::string& manifest_url, const FuncionLog& log);

// Shared by a download's workers (every call is thread-safe). Each store's speed
// is measured from the bytes its requests deliver, and requests go to the fast
// ones: a store within half the best speed is as good as the best and they take
// turns; a store not measured lately gets one request at a time, to find out; a
// slower one gets nothing while a better one is not resting. A request at a store
// that would finish much later than another hands its rest over (`mejor_que`).
// A store whose request failed (no answer, an error status, wrong bytes) rests
// for a while and the next request goes elsewhere.
class Fuentes {
 public:
  Fuentes(std::vector<std::string> bases, Reloj& reloj);

  std::size_t cuantas() const { return bases_.size(); }
  const std::string& base(std::size_t i) const { return bases_.at(i); }
  // The store for the next request, counted as busy with it until `suelta`: the
  // next in turn among the good ones that are not resting; when every one rests,
  // the one whose rest ends first.
  std::size_t elige();
  // A request taken by `elige` (or moved by `pasa`) to store `i` ended.
  void suelta(std::size_t i);
  // A request moves from store `de` to store `a`.
  void pasa(std::size_t de, std::size_t a);
  // Store `i` delivered `bytes` over `segundos` spent waiting for them.
  void mide(std::size_t i, std::int64_t bytes, double segundos);
  // Store `i` took `segundos` to answer a request (its headers).
  void contesta(std::size_t i, double segundos);
  // Bytes per second one request gets from store `i` lately; 0 when not measured.
  double caudal(std::size_t i) const;
  // A request at store `i` still has `resto` bytes to come at `caudal` bytes/s:
  // the store that would deliver them much sooner (twice as fast and 3 s sooner at
  // least, its time to answer included), if one that is not resting would.
  std::optional<std::size_t> mejor_que(std::size_t i, std::int64_t resto, double caudal) const;
  // A request to store `i` failed: it rests 30 s, twice as long for each failure
  // in a row, up to 5 minutes.
  void falla(std::size_t i);
  // A request to store `i` went through: its next failure rests it briefly again.
  void responde(std::size_t i);
  // Whether a store other than `i` is not resting now.
  bool otra_disponible(std::size_t i) const;
  // Whether entry `e` may come from any store: not when it has an address of its
  // own outside `base_url` (for its chunks' objects, when it has them, or for itself).
  bool en_todas(const Entrada& e) const;
  // Where entry `e` is at store `i`: its own address when it has one (an address
  // under `base_url` moves to the same place under the store), else the store's
  // base and its encoded path.
  std::string url(std::size_t i, const Entrada& e) const;
  // Whether each chunk of `e` is an object of its own (`url_trozos`).
  static bool por_trozos(const Entrada& e) { return !e.url_trozos.empty() && !e.trozos.empty(); }
  // Where chunk `k` of such an entry is at store `i`: <url_trozos>xx/<its md5>, the
  // folder moved to the store as url() moves an address under `base_url`.
  std::string url_trozo(std::size_t i, const Entrada& e, std::size_t k) const;

 private:
  struct Estado {
    double descansa_hasta = 0;
    int fallos_seguidos = 0;
    // Bytes and seconds of its recent deliveries, older ones fading.
    double bytes = 0;
    double segundos = 0;
    double medido_en = -1;
    double contesta_en = 0;
    int activas = 0;
  };
  // Under m_.
  bool reciente(const Estado& e, double ahora) const;
  static double caudal_de(const Estado& e);

  const std::vector<std::string> bases_;
  Reloj& reloj_;
  mutable std::mutex m_;
  std::vector<Estado> estados_;
  std::size_t turno_ = 0;
};

}  // namespace tvh
