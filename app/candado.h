// One launcher per machine: a listening socket on a loopback port held for the
// life of the process.
//
// Threads: GUI thread (start-up and the self-update restart).
#pragma once

#include "platform/reloj.h"

namespace tvh {

// True when this process now holds the lock; false after 12 refused attempts
// 0.5 s apart (about 6 s), the time an old launcher needs to leave after a
// self-update. Throws when a socket cannot be created at all.
bool instancia_unica(Reloj& reloj = reloj_sistema(), int puerto = 0);
// Frees the port for a new launcher; harmless when not held.
void suelta_candado();

}  // namespace tvh
