#include "upkeep/autoactualiza.h"

#include <algorithm>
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

// A build is held whole in memory while its digests are checked.
constexpr std::size_t kLanzadorMaximo = std::size_t{256} << 20;

// Where the running build goes when the system will not rename over it in one step.
constexpr const char* kSaliente = ".sale";

bool igual_sin_caso(std::string_view a, std::string_view b) {
  auto baja = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return baja(x) == baja(y); });
}

// The launcher's side names are its own: whatever stands there goes, a file, a
// link (never what it points to) or a folder, and anything but a file is logged.
void despeja(const fs::path& p, const FuncionLog& log, bool esperar) {
  const Tipo t = tipo_de(p);
  if (t == Tipo::nada) return;
  if (t == Tipo::fichero) {
    borra(p, esperar);
    return;
  }
  if (log) {
    log("autoupdate: se quita '" + utf8_de_ruta(p) + "': " +
        (t == Tipo::carpeta ? "es una carpeta" : t == Tipo::enlace ? "es un enlace" : "no es un archivo normal"));
  }
  borra_todo(p);
}

}  // namespace

void limpia_old(const fs::path& exe, const FuncionLog& log) {
  for (const char* sufijo : {".old", ".new", kSaliente}) {
    try {
      // Not waited for: the old launcher may still run from it (an unattended run
      // waits for this one to end), and the window must not wait on it.
      despeja(hermano(exe, sufijo), log, false);
    } catch (const Error&) {
      // Still held by the old launcher on its way out: the next start tries again.
    }
  }
}

std::optional<LanzadorNuevo> lanzador_nuevo(const Json& manifest, const fs::path& exe, const FuncionLog& log,
                                            bool exige_sha256, std::string_view fallido) {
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
    // In blocks, with no cap: the running build is this program, whatever its size
    // (a build with its debugging information passes 64 MiB).
    propio = md5_fichero(exe);
  } catch (const Error& e) {
    log("autoupdate: no se pudo leer el lanzador: " + texto_fallo(e));
    return std::nullopt;
  }
  if (propio == n.md5) return std::nullopt;
  if (!fallido.empty() && igual_sin_caso(n.md5, fallido)) {
    // Fetching it again would only cost the player the wait for it to fail again.
    log("autoupdate: el lanzador " + n.md5 + " no arrancó la última vez; no se baja otra vez mientras el manifest lo nombre");
    return std::nullopt;
  }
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
    std::unique_ptr<RespuestaHttp> r = http.get(pet);
    // The window's bar follows the new build: some hundred events at most.
    std::int64_t total = 0;
    const std::string largo = r->cabecera("Content-Length");
    std::from_chars(largo.data(), largo.data() + largo.size(), total);
    std::int64_t avisado = -1;
    const std::int64_t paso = total > 0 ? std::max<std::int64_t>(total / 100, 1) : std::int64_t{1} << 20;
    std::string cuerpo = lee_todo(*r, kLanzadorMaximo, [&](std::size_t leidos) {
      const auto n = static_cast<std::int64_t>(leidos);
      if (avisado >= 0 && n / paso == avisado / paso && n != total) return;
      avisado = n;
      ev.pon(ev::BajaLanzador{n, total > 0 ? total : 0});
    });
    if (md5_hex(cuerpo) != nuevo.md5) throw Error("md5 del lanzador nuevo incorrecto");
    if (!nuevo.sha256.empty() && sha256_hex(cuerpo) != nuevo.sha256) throw Error("sha256 del lanzador nuevo incorrecto");
    despeja(nueva, log, true);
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

bool pon_lanzador_nuevo(const fs::path& exe, const fs::path& nueva, const FuncionLog& log,
                        const std::function<void(PasoCambio)>& tras_paso) {
  const fs::path vieja = hermano(exe, ".old"), carpeta = exe.parent_path();
  try {
    despeja(vieja, log, true);
    if (!enlaza(exe, vieja)) {
      copia_fichero(exe, vieja);
      std::error_code ec;
      fs::permissions(vieja, fs::status(exe, ec).permissions(), ec);
    }
    confirma_carpeta(carpeta);
    if (tras_paso) tras_paso(PasoCambio::anterior_guardado);
  } catch (const std::exception& e) {
    log("autoupdate: no se pudo reemplazar: " + texto_fallo(e));
    return false;
  }
  try {
    reemplaza(nueva, exe);
  } catch (const std::exception& e) {
    // A system that will not rename over the running program's name in one step:
    // the running build's name moves aside first and the new one takes it, so for
    // the moment between the two the name is empty (the only such moment).
    log("autoupdate: el lanzador no se cambia en un solo paso (" + texto_fallo(e) + "); se cambia en dos");
    const fs::path saliente = hermano(exe, kSaliente);
    try {
      despeja(saliente, log, true);
      reemplaza(exe, saliente);
    } catch (const std::exception& e2) {
      log("autoupdate: no se pudo reemplazar: " + texto_fallo(e2));
      return false;
    }
    try {
      reemplaza(nueva, exe);
    } catch (const std::exception& e2) {
      log("autoupdate: no se pudo reemplazar: " + texto_fallo(e2));
      try {
        reemplaza(saliente, exe);
      } catch (const std::exception& e3) {
        log("autoupdate: no se pudo restaurar: " + texto_fallo(e3));
      }
      return false;
    }
  }
  try {
    confirma_carpeta(carpeta);
  } catch (const std::exception& e) {
    log("autoupdate: " + texto_fallo(e));
  }
  if (tras_paso) tras_paso(PasoCambio::nuevo_en_su_sitio);
  return true;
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

std::optional<std::string> vuelve_al_anterior(const fs::path& exe, const FuncionLog& log) {
  std::optional<std::string> fallido;
  try {
    fallido = md5_fichero(exe);
  } catch (const Error&) {
  }
  const fs::path vieja = hermano(exe, ".old");
  if (tipo_de(vieja) != Tipo::fichero) {
    log("autoupdate: no se pudo restaurar: no está '" + utf8_de_ruta(vieja) + "'");
    return fallido;
  }
  try {
    reemplaza(vieja, exe);
    confirma_carpeta(exe.parent_path());
  } catch (const Error& e) {
    log("autoupdate: no se pudo restaurar: " + texto_fallo(e));
  }
  return fallido;
}

}  // namespace tvh
