// The stores a download's files come from: the manifest's `base_url` first, then
// its `mirrors` (other servers holding the same tree).
#pragma once

#include <cstddef>
#include <mutex>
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

// Shared by a download's workers (every call is thread-safe). Requests go round
// the stores in turn; a store whose request failed (no answer, an error status,
// wrong bytes) rests for a while and the next request goes elsewhere.
class Fuentes {
 public:
  Fuentes(std::vector<std::string> bases, Reloj& reloj);

  std::size_t cuantas() const { return bases_.size(); }
  const std::string& base(std::size_t i) const { return bases_.at(i); }
  // The store for the next request: the next in turn among those not resting;
  // when every one rests, the one whose rest ends first.
  std::size_t elige();
  // A request to store `i` failed: it rests 30 s, twice as long for each failure
  // in a row, up to 5 minutes.
  void falla(std::size_t i);
  // A request to store `i` went through: its next failure rests it briefly again.
  void responde(std::size_t i);
  // Whether a store other than `i` is not resting now.
  bool otra_disponible(std::size_t i) const;
  // Whether entry `e` may come from any store: not when it has an address of its
  // own outside `base_url`.
  bool en_todas(const Entrada& e) const;
  // Where entry `e` is at store `i`: its own address when it has one (an address
  // under `base_url` moves to the same place under the store), else the store's
  // base and its encoded path.
  std::string url(std::size_t i, const Entrada& e) const;

 private:
  struct Estado {
    double descansa_hasta = 0;
    int fallos_seguidos = 0;
  };
  const std::vector<std::string> bases_;
  Reloj& reloj_;
  mutable std::mutex m_;
  std::vector<Estado> estados_;
  std::size_t turno_ = 0;
};

}  // namespace tvh
