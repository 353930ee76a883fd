#include "app/candado.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "comun/ajustes.h"
#include "platform/servicios.h"

namespace tvh {

namespace {

// The conversation between two launchers on the lock's port, one short line each
// way. Whoever connects is greeted; a newcomer that recognises the greeting asks
// for the window and waits for the answer; anything else (a probe that closes, an
// older build's, a stranger's bytes) is cut without effect. Only this exact request
// does anything, and all it can do is show the window.
constexpr std::string_view kSaludo = "TORVENHOLD-Launcher candado 1\n";
constexpr std::string_view kPideFrente = "al-frente\n";
constexpr std::string_view kHecho = "al-frente: ok\n";
// Each step's wait: a stranger that connects and says nothing holds the lock's
// thread about a second; a launcher still building its window (its thread not
// answering yet) is tried again by the newcomer's next attempt.
constexpr double kEsperaPaso = 1.0;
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
            // Woken by a connection, `suelta`'s own among them (not talked to): an
            // idle launcher's thread sleeps.
            if (std::intptr_t c = acepta_local(propio, kEsperaAceptar); c >= 0) {
              if (!parar_) conversa(c);
              corta_conexion(c);
            }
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

  void al_frente(std::function<void()> f) {
    std::lock_guard<std::mutex> g(m_);
    al_frente_ = std::move(f);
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
  // On the lock's thread: greets, and answers a launcher's request. The connection
  // is reset afterwards, so the port never lingers in TIME_WAIT on this side.
  void conversa(std::intptr_t c) {
    if (!envia_local(c, kSaludo, kEsperaPaso)) return;
    if (recibe_linea(c, 64, kEsperaPaso) != kPideFrente) return;
    {
      // Run under the lock: once `al_frente` has replaced it, it is not running
      // and never runs again (what it reaches may be gone).
      std::lock_guard<std::mutex> g(m_);
      if (!al_frente_) return;
      try {
        al_frente_();
      } catch (...) {
        // The request is lost, not the lock.
        return;
      }
    }
    // The newcomer closes first once it has read the answer: a reset sent now could
    // overtake the answer.
    if (envia_local(c, kHecho, kEsperaPaso)) recibe_linea(c, 1, kEsperaPaso);
  }

  std::intptr_t s_ = -1;  // written by the thread before it ends
  int puerto_ = 0;
  Reloj* reloj_ = nullptr;
  bool pendiente_ = false;  // taken, its thread not started yet
  std::atomic<bool> parar_{false};
  std::thread atiende_;
  std::mutex m_;
  std::function<void()> al_frente_;
};

Cerrojo& cerrojo() {
  static Cerrojo c;
  return c;
}

}  // namespace

bool pide_al_frente(int puerto) {
  if (puerto == 0) puerto = PUERTO_CANDADO;
  const std::intptr_t c = conecta_local(puerto, kEsperaPaso);
  if (c < 0) return false;
  bool hecho = false;
  if (recibe_linea(c, 64, kEsperaPaso) == kSaludo) {
    // The right to come to the front goes to the process the system names as the
    // listener, never to one a peer names.
    if (std::optional<std::uint32_t> pid = proceso_que_escucha(puerto)) cede_primer_plano(*pid);
    hecho = envia_local(c, kPideFrente, kEsperaPaso) && recibe_linea(c, 64, kEsperaPaso) == kHecho;
  }
  corta_conexion(c);
  return hecho;
}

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
      if (ops.pide_frente && ops.pide_frente(puerto)) return Candado::otro_launcher_al_frente;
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
    case Candado::otro_launcher_al_frente:
      return "candado: ya hay un launcher abierto (puerto " + p + "): se le pide que se muestre y este arranque termina";
    case Candado::otro_launcher:
      return "candado: algo escucha en el puerto " + p +
             " sin contestar como este launcher (un launcher anterior u otro programa): este arranque termina";
    case Candado::tomado:
      break;
  }
  return {};
}

void atiende_candado() { cerrojo().atiende(); }

void al_pedir_frente(std::function<void()> f) { cerrojo().al_frente(std::move(f)); }

void suelta_candado() { cerrojo().suelta(); }

void retoma_candado() { cerrojo().retoma(); }

}  // namespace tvh
