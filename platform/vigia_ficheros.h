// How the file backends show each operation to the observer (ficheros.h).
// Included only by platform/ files.
#pragma once

#include <atomic>

#include "platform/ficheros.h"

namespace tvh {

namespace detalle {
extern std::atomic<ObservadorFicheros*> observador_ficheros;
// Depth of watched operations on this thread: one made inside another is not shown.
extern thread_local int vigias_abiertos;
}  // namespace detalle

// One watched operation, from its start to the end of the scope. `inyectado()` is
// the code the observer wants it to fail with (0: none); `hecho()` is called once it
// was made.
class VigiaFichero {
 public:
  explicit VigiaFichero(const OperacionFichero& op) : op_(op) {
    ObservadorFicheros* o = detalle::observador_ficheros.load(std::memory_order_acquire);
    if (o == nullptr || detalle::vigias_abiertos > 0) return;
    o_ = o;
    ++detalle::vigias_abiertos;
    codigo_ = o_->antes(op_);
  }
  ~VigiaFichero() {
    if (o_ == nullptr) return;
    o_->despues(op_, hecho_);
    --detalle::vigias_abiertos;
  }
  VigiaFichero(const VigiaFichero&) = delete;
  VigiaFichero& operator=(const VigiaFichero&) = delete;

  int inyectado() const { return codigo_; }
  void hecho() { hecho_ = true; }

 private:
  OperacionFichero op_;
  ObservadorFicheros* o_ = nullptr;
  int codigo_ = 0;
  bool hecho_ = false;
};

}  // namespace tvh
