// The launcher's session without a window: fetches the manifest, checks an install
// folder, downloads what is missing and checks again, as an unattended window run
// does (`--auto`: every question answered no), with the same version marker,
// running-game check, signed and conditional manifest and busy-server waits. Used
// by the demo, by the crash test (which kills it at random moments) and by
// operators to test a store.
//
//   tvh-instala --manifest URL --dir CARPETA [--reparar] [--log FICHERO] [--hilos N]
//               [--minutos-ocupado N] [--limite-kib N]
//
// --hilos: files hashed at once by a check (0, the default: decided from the
// storage). --minutos-ocupado: how long a busy server (503, 429, refused
// connections) is waited for before giving up (30 by default). --limite-kib: the
// download speed limit in KiB/s, shared by every worker (0, the default: none).
// What it keeps
// between runs (the manifest's copy, the highest signed serie taken) is in the
// install folder's `.tvh`.
//
// Exit status: 0 everything verified, 2 a check or download failed (or the game
// runs, or anything else went wrong, a crash included), 3 no manifest. Never
// another: scripts and installers branch on it.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/claves.h"
#include "comun/argumentos.h"
#include "comun/carpeta_juego.h"
#include "comun/configuracion.h"
#include "comun/entorno.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/entrada.h"
#include "platform/ficheros.h"
#include "tools/progreso.h"
#include "ui/sin_ventana.h"
#include "upkeep/manifest_remoto.h"

using namespace tvh;

namespace {

constexpr const char* kUso =
    "uso: tvh-instala --manifest URL --dir CARPETA [--reparar] [--log FICHERO] [--hilos N] "
    "[--minutos-ocupado N] [--limite-kib N]\n";

// A whole number from 0 up, or none.
std::optional<int> cuenta(const std::string& s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// On a terminal one live line, as the window's detail line; in a file, the files
// started and the progress every 10 s.
void muestra(Progreso& p, const Evento& e) {
  if (const auto* v = std::get_if<ev::Verifica>(&e)) {
    p.muestra(texto_verificados(static_cast<double>(v->hecho), static_cast<double>(v->total), v->segundos));
  } else if (const auto* d = std::get_if<ev::Descarga>(&e)) {
    p.muestra(texto_descargados(static_cast<double>(d->hecho), static_cast<double>(d->total), d->velocidad));
  } else if (const auto* a = std::get_if<ev::Apartado>(&e)) {
    p.linea("Se apartó '" + a->ruta + "' a " + a->destino);
  } else if (const auto* f = std::get_if<ev::Fichero>(&e); f && !p.en_terminal()) {
    p.linea("descargando " + f->ruta);
  }
}

// How the run ended, in one line: the version verified, as scripts have read it;
// otherwise the status line, and beside it the detail where that holds the news
// (why no manifest came). The window's advice to the player is left to the window.
std::string final_de(const Sesion& s, const Pantalla& p, int codigo) {
  if (codigo == 0 && s.manifest()) return "Listo para jugar: version del cliente " + s.manifest()->texto("version");
  const std::string estado = p.estado.fijo + p.estado.texto;
  if (codigo != 3 || p.detalle.empty()) return estado;
  return estado + ": " + p.detalle;
}

int instala_con(std::vector<std::string> argv) {
  const std::size_t argc = argv.size();
  Argumentos args;
  args.m_["auto"] = true;
  std::string ruta_log;
  OpcionesSesion opciones;
  opciones.programa = "tvh-instala";
  // The program a player runs replaces itself; this one is not it.
  opciones.autoactualiza = false;
  opciones.sondea = false;
  for (std::size_t i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--limite-kib" && i + 1 < argc) {
      std::optional<int> n = cuenta(argv[++i]);
      if (!n) {
        std::fprintf(stderr, "tvh-instala: %s pide un número entero desde 0\n", a.c_str());
        return 2;
      }
      opciones.limite_kib = *n;
    } else if ((a == "--hilos" || a == "--minutos-ocupado") && i + 1 < argc) {
      std::optional<int> n = cuenta(argv[++i]);
      if (!n || (a == "--minutos-ocupado" && *n == 0)) {
        std::fprintf(stderr, "tvh-instala: %s pide un número entero%s\n", a.c_str(),
                     a == "--hilos" ? " desde 0" : " desde 1");
        return 2;
      }
      if (a == "--hilos") {
        opciones.hilos = std::min(*n, 64);
      } else {
        opciones.espera_ocupado = 60.0 * *n;
      }
    } else if ((a == "--manifest" || a == "--dir") && i + 1 < argc) {
      args.m_[a.substr(2)] = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      ruta_log = argv[++i];
    } else if (a == "--reparar") {
      args.m_["reparar"] = true;
    } else {
      std::fputs(kUso, stderr);
      return 2;
    }
  }
  if (!args.tiene("manifest") || !args.tiene("dir")) {
    std::fputs(kUso, stderr);
    return 2;
  }
  Progreso progreso(stdout);
  opciones.log = [&](const std::string& t) {
    if (ruta_log.empty()) {
      progreso.linea(t, stderr);
    } else {
      escribe_log(ruta_de_utf8(ruta_log), t);
    }
  };
  opciones.testigo = [&](const Evento& e) { muestra(progreso, e); };
  opciones.claves = claves_pem(claves_manifest());
  // Its state beside the install it is for: an operator trying several stores
  // from one machine keeps them apart.
  const fs::path raiz = carpeta_absoluta(args.texto("dir"));
  opciones.carpeta = raiz / ".tvh";
  try {
    carpeta_propia(raiz, opciones.log);
  } catch (const std::exception&) {
    // The session says why the folder cannot be used.
  }

  Entorno entorno;
  SinVentana bucle(entorno.reloj());
  std::optional<Pantalla::Fin> fin;
  Pantalla ultima;
  Sesion sesion(args, entorno, bucle, bucle, [&](const Pantalla& p) {
    ultima = p;
    if (p.fin) fin = p.fin;
  }, opciones);
  bucle.corre([&] { sesion.bombea(); }, [&] { return !fin.has_value(); });
  progreso.termina();
  // Text from outside (a version, a server's answer) reaches the console escaped.
  std::printf("%s\n", una_linea(final_de(sesion, ultima, fin->codigo)).c_str());
  std::fflush(stdout);
  return salida_desatendida(fin->codigo);
}

}  // namespace

int tvh::principal(std::vector<std::string> argv) {
  // What escapes every catch (a thread that cannot start, a broken invariant) still
  // ends with a status a script knows.
  std::set_terminate([] {
    std::fputs("tvh-instala: error interno\n", stderr);
    std::fflush(nullptr);
    std::_Exit(kSalidaError);
  });
  try {
    return instala_con(std::move(argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tvh-instala: %s\n", una_linea(texto_fallo(e)).c_str());
    return kSalidaError;
  }
}
