#include "upkeep/autoactualiza.h"

#include <charconv>

#include "comun/ajustes.h"
#include "comun/lugares.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/md5.h"

namespace tvh {

namespace {

fs::path hermano(const fs::path& p, const char* sufijo) {
  fs::path r = p;
  r += sufijo;
  return r;
}

}  // namespace

void limpia_old(const fs::path& exe) {
  try {
    // Not waited for: the old launcher may still run from it (an unattended run
    // waits for this one to end), and the window must not wait on it.
    borra(hermano(exe, ".old"), false);
  } catch (const Error&) {
    // Still locked by the old launcher on its way out: the next start tries again.
  }
}

std::optional<LanzadorNuevo> lanzador_nuevo(const Json& manifest, const fs::path& exe, const FuncionLog& log,
                                            bool exige_sha256) {
  auto it = manifest.find("launcher");
  if (it == manifest.end() || !it->is_object()) return std::nullopt;
  const Json& ficha = *it;
  LanzadorNuevo n;
  n.md5 = texto_opcional(ficha, "md5");
  if (n.md5.empty()) return std::nullopt;
  if (es_copia_de_prueba(exe)) {
    log("autoupdate: copia de prueba, no se autoactualiza");
    return std::nullopt;
  }
  std::string propio;
  try {
    // In blocks: a build with its debugging information is larger than any file
    // read whole.
    propio = md5_fichero(exe);
  } catch (const Error& e) {
    log("autoupdate: no se pudo leer el lanzador en marcha: " + texto_fallo(e));
    return std::nullopt;
  }
  if (propio == n.md5) return std::nullopt;
  n.sha256 = texto_opcional(ficha, "sha256");
  if (exige_sha256 && n.sha256.empty()) {
    log("autoupdate: el manifest no da el sha256 del lanzador nuevo; no se actualiza");
    return std::nullopt;
  }
  n.con_version = ficha.contains("version") && !ficha["version"].is_null();
  n.version = texto_opcional(ficha, "version");
  n.url = texto_opcional(ficha, "url");
  log("autoupdate: " + propio + " -> " + n.md5 + " (" + (n.con_version ? n.version : "None") + ")");
  return n;
}

void baja_lanzador(ClienteHttp& http, const LanzadorNuevo& nuevo, const std::string& base, const fs::path& exe,
                   ColaEventos& ev, const FuncionLog& log) {
  const fs::path nueva = hermano(exe, ".new");
  try {
    const std::string ref = nuevo.url.empty() ? codifica_ruta(utf8_de_ruta(exe.filename())) : nuevo.url;
    PeticionHttp pet{resuelve_url(base, ref), {{"User-Agent", std::string(USER_AGENT)}}, 60};
    // A build with its debugging information (a test's, a tester's) passes 64 MiB;
    // the digests below judge the bytes whatever their number.
    std::string cuerpo = lee_todo(*http.get(pet), kLanzadorMaximo);
    if (md5_hex(cuerpo) != nuevo.md5) throw Error("md5 del lanzador nuevo incorrecto");
    if (!nuevo.sha256.empty() && sha256_hex(cuerpo) != nuevo.sha256) throw Error("sha256 del lanzador nuevo incorrecto");
    escribe_fichero(nueva, cuerpo, true);
    // Where permissions matter, the new build must be as runnable as the old one.
    std::error_code ec;
    fs::permissions(nueva, fs::status(exe, ec).permissions(), ec);
    ev.pon(ev::Reemplazarse{exe, nueva});
  } catch (const std::exception& e) {
    log("autoupdate fallo: " + texto_fallo(e));
    try {
      borra(nueva);
    } catch (const Error&) {
    }
    ev.pon(ev::AutoupdateFallo{});
  }
}

bool pon_lanzador_nuevo(const fs::path& exe, const fs::path& nueva, const FuncionLog& log) {
  const fs::path vieja = hermano(exe, ".old");
  bool apartado = false;
  try {
    borra(vieja);
    reemplaza(exe, vieja);
    apartado = true;
    reemplaza(nueva, exe);
    return true;
  } catch (const std::exception& e) {
    log("autoupdate: no se pudo reemplazar: " + texto_fallo(e));
    if (apartado) {
      // The running build was moved aside and the new one did not take its
      // place: put it back, or the next start would find no launcher.
      try {
        reemplaza(vieja, exe);
      } catch (const Error& e2) {
        log("autoupdate: no se pudo restaurar: " + texto_fallo(e2));
      }
    }
    return false;
  }
}

std::optional<std::string> espera_arranque(Proceso& nuevo, const std::function<bool()>& candado_tomado,
                                           Reloj& reloj, double plazo) {
  const double inicio = reloj.ahora();
  for (;;) {
    if (candado_tomado()) return std::nullopt;
    // Looked at after the lock: a launcher that took it lives far longer than one
    // look, so an end seen here came before the lock.
    if (std::optional<int> codigo = nuevo.termino()) {
      return "terminó con código " + std::to_string(*codigo) + " sin arrancar";
    }
    if (reloj.ahora() - inicio >= plazo) {
      nuevo.mata();
      char s[32];
      auto r = std::to_chars(s, s + sizeof s, plazo);
      return "no tomó el candado en " + std::string(s, r.ptr) + " s";
    }
    reloj.duerme(0.05);
  }
}

int espera_fin(Proceso& nuevo, Reloj& reloj) {
  for (;;) {
    if (std::optional<int> codigo = nuevo.termino()) return *codigo;
    reloj.duerme(0.25);
  }
}

void vuelve_al_anterior(const fs::path& exe, const FuncionLog& log) {
  const fs::path vieja = hermano(exe, ".old"), aparte = hermano(exe, ".new");
  try {
    reemplaza(exe, aparte);
  } catch (const Error& e) {
    log("autoupdate: no se pudo apartar el lanzador nuevo: " + texto_fallo(e));
  }
  try {
    reemplaza(vieja, exe);
  } catch (const Error& e) {
    log("autoupdate: no se pudo restaurar: " + texto_fallo(e));
    return;
  }
  try {
    borra(aparte);
  } catch (const Error&) {
    // Still running or held: the next update overwrites it.
  }
}

}  // namespace tvh
