#include <pthread.h>
#include <stdlib.h>

#include "tests/soporte/utiles.h"

namespace tvh::prueba {

void fija_variable(const std::string& nombre, const std::optional<std::string>& valor) {
  if (valor) {
    ::setenv(nombre.c_str(), valor->c_str(), 1);
  } else {
    ::unsetenv(nombre.c_str());
  }
}

// A default stack no address space can hold: pthread_create fails with EAGAIN, as
// when the process is out of threads.
SinHilosNuevos::SinHilosNuevos() {
  pthread_attr_t a;
  if (pthread_getattr_default_np(&a) != 0) return;
  std::size_t antes = 0;
  pthread_attr_getstacksize(&a, &antes);
  if (pthread_attr_setstacksize(&a, std::size_t{1} << 50) == 0 && pthread_setattr_default_np(&a) == 0) pila_ = antes;
  pthread_attr_destroy(&a);
}

SinHilosNuevos::~SinHilosNuevos() {
  if (pila_ == 0) return;
  pthread_attr_t a;
  if (pthread_getattr_default_np(&a) != 0) return;
  pthread_attr_setstacksize(&a, pila_);
  pthread_setattr_default_np(&a);
  pthread_attr_destroy(&a);
}

}  // namespace tvh::prueba
