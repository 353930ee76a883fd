/*
 * Lends each thread one reusable buffer per use; growing one discards its contents.
 */
#include "engine/por_hilo.h"

#include <cstddef>

namespace tvh {

namespace {

struct Bufer {
  char* p = nullptr;
  std::int64_t capacidad = 0;
};
// One for each UsoBufer value, which is the index into `bufers`.
constexpr std::size_t kUsos = 3;
thread_local Bufer bufers[kUsos];

}  // namespace

char* bufer_del_hilo(UsoBufer uso, std::int64_t n) {
  Bufer& b = bufers[static_cast<std::size_t>(uso)];
  if (n > b.capacidad) {
    delete[] b.p;
    // Emptied before `new`, so that a failed allocation leaves no freed pointer behind.
    b = Bufer{};
    b.p = new char[static_cast<std::size_t>(n)];
    b.capacidad = n;
  }
  return b.p;
}

void suelta_bufer_del_hilo() {
  for (Bufer& b : bufers) {
    delete[] b.p;
    b = Bufer{};
  }
}

}  // namespace tvh
