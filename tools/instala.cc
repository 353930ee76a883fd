// The content engine without a window: fetches a manifest, checks an install
// folder, downloads what is missing and checks again (as the window does, with
// the same bound on repeated downloads). Used by the demo, by the
// crash test (which kills it at random moments) and by operators to test a store.
//
//   tvh-instala --manifest URL --dir CARPETA [--reparar] [--log FICHERO]
//
// Exit status: 0 everything verified, 2 a check or download failed, 3 no manifest.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "comun/ajustes.h"
#include "comun/configuracion.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "engine/instalacion.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/entrada.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/http.h"
#include "tools/progreso.h"

using namespace tvh;

namespace {

std::shared_ptr<const Manifest> lee_manifest(const std::string& url) {
  auto cliente = crea_cliente_http();
  std::shared_ptr<const Manifest> m = Manifest::lee(baja_cuerpo_manifest(*cliente, url));
  if (!m->con_lista()) throw Error("el manifest no tiene una lista 'files'");
  return m;
}

// On a terminal one live line, as the window's detail line; in a file, the files
// started and the progress every 10 s.
void muestra(Progreso& p, const Evento& e) {
  if (e.tipo == "verifica") {
    p.muestra(texto_verificados(e.real(0), e.real(1), e.real(2)));
  } else if (e.tipo == "descarga") {
    p.muestra(texto_descargados(e.real(0), e.real(1), e.real(2)));
  } else if (e.tipo == "fichero" && !p.en_terminal()) {
    p.linea("descargando " + e.texto(0));
  }
}

}  // namespace

int tvh::principal(std::vector<std::string> argv) {
  const std::size_t argc = argv.size();
  std::string url, dir, ruta_log;
  bool reparar = false;
  for (std::size_t i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--manifest" && i + 1 < argc) {
      url = argv[++i];
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      ruta_log = argv[++i];
    } else if (a == "--reparar") {
      reparar = true;
    } else {
      std::fprintf(stderr, "uso: tvh-instala --manifest URL --dir CARPETA [--reparar] [--log FICHERO]\n");
      return 2;
    }
  }
  if (url.empty() || dir.empty()) {
    std::fprintf(stderr, "uso: tvh-instala --manifest URL --dir CARPETA [--reparar] [--log FICHERO]\n");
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

  std::shared_ptr<const Manifest> manifest;
  try {
    manifest = lee_manifest(url);
  } catch (const std::exception& e) {
    const std::string texto = texto_fallo(e);
    log("manifest: " + texto);
    std::printf("No se puede contactar con el servidor de descargas: %s\n", texto.c_str());
    return 3;
  }
  log("manifest " + manifest->texto("version") + " de " + url);

  ColaEventos eventos;
  std::atomic<int> codigo{-1};
  std::thread trabajo([&] {
    try {
      const fs::path raiz = ruta_de_utf8(dir);
      // The window's sequence and bound: check, download, check again.
      const PasosInstalacion pasos{
          [&] { return std::make_unique<Motor>(manifest, url, raiz, eventos, log); },
          [&](const std::vector<std::uint32_t>&) { crea_carpetas(raiz); }, log};
      const std::vector<std::uint32_t> faltan = instala(pasos, reparar);
      if (!faltan.empty()) throw Error("faltan " + std::to_string(faltan.size()) + " archivo(s) tras descargar");
      codigo = 0;
    } catch (const std::exception& e) {
      const std::string texto = texto_fallo(e);
      log("ERROR: " + texto);
      progreso.linea("Error: " + texto);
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
  if (codigo == 0) std::printf("Listo para jugar: version del cliente %s\n", manifest->texto("version").c_str());
  return codigo;
}
