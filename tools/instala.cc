// The content engine without a window: fetches a manifest, checks an install
// folder, downloads what is missing and checks again (as the window does, with
// the same bound on repeated downloads). Used by the demo, by the
// crash test (which kills it at random moments) and by operators to test a store.
//
//   tvh-instala --manifest URL --dir CARPETA [--reparar] [--log FICHERO] [--hilos N]
//               [--minutos-ocupado N] [--limite-kib N]
//
// --hilos: files hashed at once by a check (0, the default: decided from the
// storage). --minutos-ocupado: how long a busy server (503, 429, refused
// connections) is waited for before giving up (30 by default). --limite-kib: the
// download speed limit in KiB/s, shared by every worker (0, the default: none).
//
// Exit status: 0 everything verified, 2 a check or download failed (or anything
// else went wrong, a crash included), 3 no manifest. Never another: scripts and
// installers branch on it.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <iostream>
#include <thread>

#include "comun/ajustes.h"
#include "comun/configuracion.h"
#include "comun/formato.h"
#include "comun/ocupado.h"
#include "comun/texto_fallo.h"
#include "engine/instalacion.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/entrada.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/http.h"
#include "platform/reloj.h"
#include "tools/progreso.h"

using namespace tvh;

namespace {

constexpr const char* kUso =
    "uso: tvh-instala --manifest URL --dir CARPETA [--reparar] [--log FICHERO] [--hilos N] "
    "[--minutos-ocupado N] [--limite-kib N]\n";

// A busy server is waited for as it asks, up to `espera_max` seconds in all.
std::shared_ptr<const Manifest> lee_manifest(ClienteHttp& cliente, const std::string& url, double espera_max,
                                             const FuncionLog& log) {
  Reloj& reloj = reloj_sistema();
  EsperaOcupado espera;
  double desde = -1;
  for (;;) {
    try {
      std::shared_ptr<const Manifest> m = Manifest::lee(baja_cuerpo_manifest(cliente, url));
      if (!m->con_lista()) throw Error("el manifest no tiene una lista 'files'");
      return m;
    } catch (const std::exception& e) {
      const ErrorHttp* h = ocupado(e);
      if (h == nullptr) throw;
      const double ahora = reloj.ahora();
      if (desde < 0) desde = ahora;
      const double resto = desde + espera_max - ahora;
      if (resto <= 0) throw;
      const double s = std::min(resto, espera.siguiente(*h, ahora));
      log("manifest: servidor ocupado (" + texto_fallo(e) + "): reintento en " +
          std::to_string(static_cast<long long>(std::ceil(s))) + " s");
      reloj.duerme(s);
    }
  }
}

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
  } else if (const auto* f = std::get_if<ev::Fichero>(&e); f && !p.en_terminal()) {
    p.linea("descargando " + f->ruta);
  }
}

int instala_con(std::vector<std::string> argv) {
  const std::size_t argc = argv.size();
  std::string url, dir, ruta_log;
  bool reparar = false;
  ServiciosMotor servicios;
  servicios.espera_ocupado_max = kOcupadoDesatendidoDefecto;
  for (std::size_t i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--limite-kib" && i + 1 < argc) {
      std::optional<int> n = cuenta(argv[++i]);
      if (!n) {
        std::fprintf(stderr, "tvh-instala: %s pide un número entero desde 0\n", a.c_str());
        return 2;
      }
      servicios.limite = std::make_shared<LimiteDescarga>();
      servicios.limite->pon_kib(*n);
    } else if ((a == "--hilos" || a == "--minutos-ocupado") && i + 1 < argc) {
      std::optional<int> n = cuenta(argv[++i]);
      if (!n || (a == "--minutos-ocupado" && *n == 0)) {
        std::fprintf(stderr, "tvh-instala: %s pide un número entero%s\n", a.c_str(),
                     a == "--hilos" ? " desde 0" : " desde 1");
        return 2;
      }
      if (a == "--hilos") {
        servicios.hilos_verificacion = std::min(*n, 64);
      } else {
        servicios.espera_ocupado_max = 60.0 * *n;
      }
    } else if (a == "--manifest" && i + 1 < argc) {
      url = argv[++i];
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      ruta_log = argv[++i];
    } else if (a == "--reparar") {
      reparar = true;
    } else {
      std::fputs(kUso, stderr);
      return 2;
    }
  }
  if (url.empty() || dir.empty()) {
    std::fputs(kUso, stderr);
    return 2;
  }
  Progreso progreso(stdout);
  auto log = [&](const std::string& t) {
    if (ruta_log.empty()) {
      progreso.linea(t, stderr);
    } else {
      escribe_log(ruta_de_utf8(ruta_log), t);
    }
  };

  std::unique_ptr<ClienteHttp> cliente = crea_cliente_http();
  servicios.http = cliente.get();
  std::shared_ptr<const Manifest> manifest;
  try {
    manifest = lee_manifest(*cliente, url, servicios.espera_ocupado_max, log);
  } catch (const std::exception& e) {
    const std::string texto = texto_fallo(e);
    log("manifest: " + texto);
    std::printf("No se puede contactar con el servidor de descargas: %s\n", una_linea(texto).c_str());
    return 3;
  }
  log("manifest " + manifest->texto("version") + " de " + url_sin_credenciales(url));

  ColaEventos eventos;
  std::atomic<int> codigo{-1};
  std::thread trabajo([&] {
    try {
      const fs::path raiz = ruta_de_utf8(dir);
      // The window's sequence and bound: check, download, check again.
      const PasosInstalacion pasos{
          [&] { return std::make_unique<Motor>(manifest, url, raiz, eventos, log, servicios); },
          [&](const std::vector<std::uint32_t>&) { crea_carpetas(raiz); }, log};
      const std::vector<std::uint32_t> faltan = instala(pasos, reparar);
      if (!faltan.empty()) throw Error("faltan " + std::to_string(faltan.size()) + " archivo(s) tras descargar");
      codigo = 0;
    } catch (const std::exception& e) {
      const std::string texto = texto_fallo(e);
      log("ERROR: " + texto);
      progreso.linea("Error: " + texto);
      codigo = 2;
    } catch (...) {
      log("ERROR: error interno");
      codigo = 2;
    }
  });
  while (codigo.load() < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (const Evento& e : eventos.toma_todos()) muestra(progreso, e);
  }
  trabajo.join();
  for (const Evento& e : eventos.toma_todos()) muestra(progreso, e);
  progreso.termina();
  if (codigo == 0) {
    std::printf("Listo para jugar: version del cliente %s\n", una_linea(manifest->texto("version")).c_str());
  }
  return codigo;
}

}  // namespace

int tvh::principal(std::vector<std::string> argv) {
  // What escapes every catch (a thread that cannot start, a broken invariant) still
  // ends with a status a script knows.
  std::set_terminate([] {
    std::fputs("tvh-instala: error interno\n", stderr);
    std::fflush(nullptr);
    std::_Exit(2);
  });
  try {
    return instala_con(std::move(argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tvh-instala: %s\n", una_linea(texto_fallo(e)).c_str());
    return 2;
  }
}
