// The launcher's entry point.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/args.h"
#include "app/candado.h"
#include "app/claves.h"
#include "comun/configuracion.h"
#include "comun/entorno.h"
#include "comun/eventos.h"
#include "comun/lugares.h"
#include "comun/texto_fallo.h"
#include "platform/entrada.h"
#include "platform/servicios.h"
#include "platform/sistema.h"
#include "platform/ventana.h"
#include "ui/flujo.h"
#include "ui/lanzador.h"
#include "upkeep/manifest_remoto.h"

int tvh::principal(std::vector<std::string> argumentos) {
  using namespace tvh;
  // What escapes every catch (a worker's broken invariant) still ends with a status
  // an unattended run's caller knows, not the runtime's abort code.
  std::set_terminate([] {
    std::fputs("TORVENHOLD-Launcher: error interno\n", stderr);
    std::fflush(nullptr);
    termina_ya(kSalidaError);
  });
  const Argumentos args = args_cli(std::vector<std::string>(argumentos.begin() + 1, argumentos.end()));
  try {
    // Single-threaded until the window is built: see instancia_unica.
    const Candado candado = instancia_unica(reloj_sistema(), 0, false);
    if (candado == Candado::otro_launcher || candado == Candado::otro_launcher_al_frente) {
      // The launcher already open has the window; this start only says why it left.
      try {
        escribe_log(carpeta_config() / "launcher.log", texto_candado(candado));
      } catch (const std::exception&) {
        // No settings folder to be had: nothing to say it in.
      }
      termina_ya(0);
    }
    declara_dpi();
    std::unique_ptr<Ventana> ventana = crea_ventana();
    Entorno entorno([] { suelta_candado(); }, [] { retoma_candado(); });
    Lanzador lanzador(*ventana, args, entorno, claves_pem(claves_manifest()));
    // Another start asks for the window from the lock's thread: the session hears
    // it as an event, on the window's thread.
    al_pedir_frente([&cola = lanzador.sesion().eventos()] { cola.pon(ev::OtroArranque{}); });
    struct SinPeticiones {
      ~SinPeticiones() { al_pedir_frente(nullptr); }
    } sin_peticiones;
    atiende_candado();
    if (std::string nota = texto_candado(candado); !nota.empty()) lanzador.log(nota);
    ventana->bucle();
    // The window is closed: the run ends here, abandoning any job. Nothing is lost
    // by it (a chunk is recorded only once its bytes are on the device, a file is
    // renamed into place whole), while leaving this scope would wait for every job
    // to finish behind a window that is gone. An unattended run ends through its
    // own status before this; closed by hand, it did not finish.
    std::fflush(nullptr);
    termina_ya(args.tiene("auto") ? kSalidaError : kSalidaOk);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TORVENHOLD-Launcher: %s\n", una_linea(texto_fallo(e)).c_str());
    std::fflush(stderr);
    // A start that fails is status 1 for a player's run; an unattended caller only
    // knows 0, 2, 3 and 4, and a start that failed is a run that did not finish.
    termina_ya(args.tiene("auto") ? kSalidaError : 1);
  }
}
