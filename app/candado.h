// One launcher per machine: a listening socket on a loopback port held for the
// life of the process.
//
// Threads: GUI thread (start-up and the self-update restart). While the lock is
// held, one background thread answers whatever connects, so that a new launcher
// finds this one: it may ask this one to show its window, and then leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/reloj.h"
#include "platform/servicios.h"

namespace tvh {

enum class Candado {
  tomado,               // the port was free
  tomado_reutilizando,  // nobody listened: taken over a closed connection (TIME_WAIT)
  sin_candado,          // held by a connection, nobody listening: run, and take it once free
  sin_permiso,          // the system refuses the port to everyone, nobody listening: the same
  otro_launcher,        // something listens there for the whole retry window and
                        // does not answer as a launcher (an older build): leave
  otro_launcher_al_frente,  // a launcher listens and was asked to show its window: leave
};

// Asks the launcher that holds the lock on `puerto` to bring its window to the
// front, after handing it the right to (Windows gives it to the program the player
// just started, this one). True when it answered that it will: then this start has
// nothing more to do. False for anything else on the port (an older build accepts
// and closes without a word). The peer is first told apart by its greeting; the
// right goes only to the process the system's table names as the listener.
bool pide_al_frente(int puerto);

// The socket calls the lock makes; tests replace them to bring about what cannot
// be staged here (a port Windows keeps for itself).
struct PuertoCandado {
  std::function<std::intptr_t(int puerto, bool reutiliza, FalloEscucha* fallo)> escucha = escucha_local;
  std::function<bool(int puerto)> escuchado = alguien_escucha;
  std::function<bool(int puerto)> pide_frente = pide_al_frente;
};

// Tries the lock up to 12 times 0.5 s apart (about 6 s: the time an old launcher
// needs to leave after a self-update). A refused bind is judged by looking for a
// listener on the port: one means another launcher; nobody listening means a
// connection of some program uses the port as its local end (or lingers on it in
// TIME_WAIT after it closed). Then this launcher takes the port with address reuse
// where the system allows it, or after three such attempts runs without it while a
// background thread keeps trying to take it. A port the system refuses to everyone
// is run without at once. Throws when a socket cannot be created.
//
// With `atender` false that thread waits for `atiende_candado`. The process then
// stays single-threaded through the window's start-up, where the C library skips
// its stream and allocator locks: Xlib reads the input-method tables character by
// character, some 20 ms more with a second thread (bench/ventana_primer_cuadro.sh).
// Meanwhile a new launcher's probe waits in the listener's queue and is read as a
// launcher all the same.
Candado instancia_unica(Reloj& reloj = reloj_sistema(), int puerto = 0, bool atender = true,
                        const PuertoCandado& ops = {});
// Starts the thread of a lock taken with `atender` false; harmless otherwise.
void atiende_candado();
// What the lock's thread runs, on that thread, each time another launcher asks
// this one to show its window (before it answers that it will); it must return at
// once (post and go). None: such a request is answered as from an older build.
// Once replaced, the previous one is not running and never runs again.
void al_pedir_frente(std::function<void()> f);
// The log line for how the lock was taken; empty when there is nothing to tell.
std::string texto_candado(Candado c, int puerto = 0);
// Frees the port for a new launcher; harmless when not held.
void suelta_candado();
// Takes the port again after suelta_candado (a new build that did not come up):
// at once when it is free, else by the lock's thread as soon as it is.
void retoma_candado();

}  // namespace tvh
