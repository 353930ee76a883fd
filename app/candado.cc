#include "app/candado.h"

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "comun/ajustes.h"
#include "platform/servicios.h"

namespace tvh {

namespace {

// How long the lock's thread waits in accept before it looks at its stop flag by
// itself.
constexpr double kEsperaAceptar = 5;

// The lock's port, and the thread that answers on it. Without the port at first
// (something that is not a launcher sits on it), the thread keeps trying to take
// it, so that the rule holds again once the port is free.
class Cerrojo {
 public:
  ~Cerrojo() { suelta(); }

  void toma(std::intptr_t s, int puerto, Reloj& reloj, bool atender) {
    s_ = s;
    puerto_ = puerto;
    reloj_ = &reloj;
    pendiente_ = true;
    if (atender) atiende();
  }

  void atiende() {
    if (!pendiente_) return;
    pendiente_ = false;
    parar_ = false;
    try {
      atiende_ = std::thread([this, s = s_, puerto = puerto_, &reloj = *reloj_] {
        std::intptr_t propio = s;
        try {
          while (!parar_) {
            if (propio < 0) {
              propio = escucha_local(puerto);
              if (propio < 0) {
                reloj.duerme(0.5);
                continue;
              }
            }
            // Woken by a connection, `suelta`'s own among them: an idle launcher's
            // thread sleeps.
            acepta_y_cierra(propio, kEsperaAceptar);
          }
        } catch (...) {
          // No socket at all: the launcher goes on without the lock.
        }
        s_ = propio;
      });
    } catch (const std::system_error&) {
      // No thread to be had: a port already taken stays taken (a second launcher
      // still finds it), one not yet taken is not retried.
    }
  }

  // The port once held, again; while it is taken by someone else, the thread keeps
  // trying.
  void retoma() {
    suelta();
    const int puerto = puerto_ != 0 ? puerto_ : PUERTO_CANDADO;
    std::intptr_t s = -1;
    try {
      s = escucha_local(puerto);
    } catch (const std::exception&) {
      // No socket at all: the thread tries as well.
    }
    toma(s, puerto, reloj_ != nullptr ? *reloj_ : reloj_sistema(), true);
  }

  void suelta() {
    pendiente_ = false;
    if (atiende_.joinable()) {
      parar_ = true;
      // The thread waits in accept: a connection of our own ends the wait at once
      // (without it, the wait's own end does).
      if (puerto_ != 0) conecta_tcp("127.0.0.1", puerto_, 1.0);
      atiende_.join();
    }
    cierra_socket(s_);
    s_ = -1;
  }

 private:
  std::intptr_t s_ = -1;  // written by the thread before it ends
  int puerto_ = 0;
  Reloj* reloj_ = nullptr;
  bool pendiente_ = false;  // taken, its thread not started yet
  std::atomic<bool> parar_{false};
  std::thread atiende_;
};

Cerrojo& cerrojo() {
  static Cerrojo c;
  return c;
}

}  // namespace

Candado instancia_unica(Reloj& reloj, int puerto, bool atender, const PuertoCandado& ops) {
  if (puerto == 0) puerto = PUERTO_CANDADO;
  int sin_nadie = 0;
  for (int intento = 0; intento < 12; ++intento) {
    FalloEscucha fallo = FalloEscucha::ocupado;
    if (std::intptr_t s = ops.escucha(puerto, false, &fallo); s >= 0) {
      cerrojo().toma(s, puerto, reloj, atender);
      return Candado::tomado;
    }
    if (!ops.escuchado(puerto)) {
      // Refused to everyone until the system restarts: nothing to wait for.
      if (fallo == FalloEscucha::prohibido) {
        cerrojo().toma(-1, puerto, reloj, atender);
        return Candado::sin_permiso;
      }
      if (std::intptr_t s = ops.escucha(puerto, true, nullptr); s >= 0) {
        cerrojo().toma(s, puerto, reloj, atender);
        return Candado::tomado_reutilizando;
      }
      if (++sin_nadie >= 3) {
        cerrojo().toma(-1, puerto, reloj, atender);
        return Candado::sin_candado;
      }
    } else {
      sin_nadie = 0;
    }
    reloj.duerme(0.5);
  }
  return Candado::otro_launcher;
}

std::string texto_candado(Candado c, int puerto) {
  const std::string p = std::to_string(puerto == 0 ? PUERTO_CANDADO : puerto);
  switch (c) {
    case Candado::tomado_reutilizando:
      return "candado: puerto " + p +
             " tomado reutilizando la dirección: ningún launcher escuchaba (quedaba una conexión cerrada)";
    case Candado::sin_candado:
      return "candado: el puerto " + p +
             " está ocupado por una conexión que no es de un launcher (nadie escucha en él): se sigue sin "
             "candado y se tomará en cuanto quede libre";
    case Candado::sin_permiso:
      return "candado: el sistema no deja usar el puerto " + p +
             " (lo reserva Windows o un programa de virtualización) y nadie escucha en él: se sigue sin candado";
    case Candado::tomado:
    case Candado::otro_launcher:
      break;
  }
  return {};
}

void atiende_candado() { cerrojo().atiende(); }

void suelta_candado() { cerrojo().suelta(); }

void retoma_candado() { cerrojo().retoma(); }

}  // namespace tvh
