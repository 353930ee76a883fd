// What an engine thread keeps from one call to the next: plain data, given back
// as the thread ends. mingw-w64 frees a thread's storage before the destructors
// of its thread_local objects run, so one with a destructor corrupts the heap
// whenever a worker ends.
#pragma once

#include <cstdint>

namespace tvh {

// One buffer per use, so that two uses never share one.
enum class UsoBufer {
  transferencia,  // the bytes of a request as they arrive
  resumen,        // the pieces a transfer hashes on a thread apart
  lectura,        // what a transfer reads back from disk
};
// At least `n` bytes of the calling thread's buffer for `uso`, grown to the
// largest asked for and never filled with zeros first: allocating and clearing
// 64 MiB per chunk cost more than hashing it.
char* bufer_del_hilo(UsoBufer uso, std::int64_t n);
// Gives them back; every engine worker calls it as it ends (GrupoHilos).
void suelta_bufer_del_hilo();

}  // namespace tvh
