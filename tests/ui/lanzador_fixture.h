// A Lanzador on the recording window, with the outside world replaced where it
// cannot run here or must be observed, and a real loopback store for the rest.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/args.h"
#include "platform/error.h"
#include "platform/md5.h"
#include "tests/soporte/claves_prueba.h"
#include "tests/soporte/falsos.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"
#include "tests/soporte/ventana_falsa.h"
#include "ui/lanzador.h"

namespace tvh::prueba {

// A process the test keeps a hold of: the launcher lets go of its own when its
// watch ends.
class ProcesoCompartido : public Proceso {
 public:
  explicit ProcesoCompartido(std::shared_ptr<ProcesoFalso> p) : p_(std::move(p)) {}
  std::optional<int> termino() override { return p_->termino(); }
  void mata() override { p_->mata(); }

 private:
  std::shared_ptr<ProcesoFalso> p_;
};

class EntornoPrueba : public Entorno {
 public:
  explicit EntornoPrueba(const fs::path& config) : config_(config) {}
  std::vector<std::string> argumentos() override { return argv; }
  std::optional<fs::path> exe_propio() override { return exe; }
  fs::path carpeta_config() override { return config_; }
  fs::path recurso(const std::string& rel) override { return recursos / rel; }
  std::optional<std::int64_t> espacio_libre(const fs::path& p) override {
    if (libre_por_unidad.count(p.string())) return libre_por_unidad[p.string()];
    return libre;
  }
  fs::path carpeta_personal() override { return config_ / "casa"; }
  std::optional<std::string> prueba_escritura(const fs::path& carpeta) override {
    {
      std::lock_guard<std::mutex> g(m);
      probadas.push_back(carpeta);
      for (const auto& [prefijo, fallo] : sin_escritura) {
        if (carpeta.string().rfind(prefijo, 0) == 0) return fallo;
      }
    }
    return Entorno::prueba_escritura(carpeta);
  }
  bool conecta_tcp(const std::string& host, int, double) override {
    std::lock_guard<std::mutex> g(m);
    sondeos.push_back(host);
    return servidor_en_linea;
  }
  void crea_accesos_directos(const fs::path& exe_, const std::string& nombre, const std::string& descripcion) override {
    std::lock_guard<std::mutex> g(m);
    accesos.push_back({exe_, nombre, descripcion});
    if (accesos_falla) throw Error("no se pudo crear el acceso directo 'x' (Acceso denegado, código 5)");
  }
  void lanza_separado(const fs::path& programa, const std::vector<std::string>& args, const fs::path& carpeta) override {
    lanzados.push_back({programa, args, carpeta});
  }
  // The new build after a self-update: it fails to start, ends with
  // `nuevo_termina`, or runs (and takes the lock when `candado_ajeno` is set).
  std::unique_ptr<Proceso> lanza_vigilado(const fs::path& programa, const std::vector<std::string>& args,
                                          const fs::path& carpeta) override {
    lanzados.push_back({programa, args, carpeta});
    if (!nuevo_no_arranca.empty()) throw Error(nuevo_no_arranca);
    nuevo = std::make_shared<ProcesoFalso>();
    nuevo->codigo = nuevo_termina;
    return std::make_unique<ProcesoCompartido>(nuevo);
  }
  void suelta_candado() override {
    candado_suelto = true;
    candado_ajeno = candado_del_nuevo;
  }
  void retoma_candado() override { candado_retomado = true; }
  bool candado_tomado() override { return candado_ajeno; }
  void despierto(bool si) override {
    {
      std::lock_guard<std::mutex> g(m);
      despiertos.push_back({si, std::this_thread::get_id()});
    }
    if (!si) return;
    std::unique_lock<std::mutex> g(m_retenidos_);
    cv_retenidos_.wait(g, [&] { return !retenidos_; });
  }
  // While held, a check or download waits at its start (where it keeps the
  // computer awake): the flow stands in its phase, and what a test posts meanwhile
  // meets it there, as the job's own events would.
  void retiene_trabajos(bool si) {
    {
      std::lock_guard<std::mutex> g(m_retenidos_);
      retenidos_ = si;
    }
    cv_retenidos_.notify_all();
  }
  void termina(int c) override { codigo = c; }
  Reloj& reloj() override { return reloj_; }
  double azar() override { return azar_.load(); }
  Registro& registro() override { return registro_; }
  std::unique_ptr<Proceso> inicia_consola(const OrdenConsola& o) override {
    ordenes.push_back(o);
    if (consola_real) return Entorno::inicia_consola(o);
    if (consola_falla) throw Error("el sistema no encuentra el archivo");
    proceso = std::make_shared<ProcesoFalso>();
    return std::make_unique<ProcesoCompartido>(proceso);
  }
  bool wow_abierto() override { return consola_real ? Entorno::wow_abierto() : wow.load(); }
  std::map<std::string, std::string> entorno_propio() override { return entorno; }

  struct Acceso {
    fs::path exe;
    std::string nombre, descripcion;
  };
  struct Lanzado {
    fs::path programa;
    std::vector<std::string> args;
    fs::path carpeta;
  };

  std::mutex m;
  std::vector<std::string> argv;
  std::optional<fs::path> exe;
  fs::path recursos = fs::path(TVH_FUENTES);
  std::optional<std::int64_t> libre = std::int64_t{1} << 50;
  std::map<std::string, std::int64_t> libre_por_unidad;
  std::atomic<bool> servidor_en_linea{true};
  std::vector<std::string> sondeos;
  std::vector<Acceso> accesos;
  bool accesos_falla = false;
  std::vector<Lanzado> lanzados;
  bool candado_suelto = false;
  bool candado_retomado = false;
  // Whether the new build takes the lock once ours is let go.
  bool candado_del_nuevo = true;
  std::atomic<bool> candado_ajeno{false};
  std::string nuevo_no_arranca;
  int nuevo_termina = -1;
  std::shared_ptr<ProcesoFalso> nuevo;
  std::vector<std::pair<bool, std::thread::id>> despiertos;
  // Folders (by the start of their path) where nothing can be written, and why.
  std::map<std::string, std::string> sin_escritura;
  std::vector<fs::path> probadas;
  std::optional<int> codigo;
  RelojFalso reloj_;
  // The back-off's jitter: the top of every range.
  std::atomic<double> azar_{1.0};
  RegistroFalso registro_;
  std::vector<OrdenConsola> ordenes;
  bool consola_falla = false;
  bool consola_real = false;
  // The last connector started (a stand-in).
  std::shared_ptr<ProcesoFalso> proceso;
  std::atomic<bool> wow{false};
  std::map<std::string, std::string> entorno{{"PATH", "/usr/bin"}, {"ComSpec", "C:\\Windows\\system32\\cmd.exe"}};

 private:
  fs::path config_;
  std::mutex m_retenidos_;
  std::condition_variable cv_retenidos_;
  bool retenidos_ = false;
};

class LanzadorPrueba : public ::testing::Test {
 public:
  LanzadorPrueba() : servidor(tienda.ruta()), ent(config.ruta()) {}
  ~LanzadorPrueba() override {
    ent.retiene_trabajos(false);
    if (l) {
      l->sesion().pausar();
      l.reset();
    }
  }

  // Publishes a file of the client in the store and lists it in the manifest.
  void publica(const std::string& rel, const std::string& datos, std::int64_t trozo = 0) {
    escribe(tienda / "files" / ruta_de_utf8(rel), datos);
    Json e{{"path", rel}, {"size", datos.size()}, {"md5", md5_hex(datos)}};
    if (trozo > 0) {
      e["chunks"] = Json::array();
      for (std::size_t i = 0; i < datos.size(); i += static_cast<std::size_t>(trozo)) {
        e["chunks"].push_back(md5_hex(datos.substr(i, static_cast<std::size_t>(trozo))));
      }
      manifest["chunk"] = trozo;
    }
    manifest["files"].push_back(e);
  }
  void cliente_basico() {
    publica("_retail_/Wow.exe", "MZ juego");
    publica("_retail_/Burralis Game Launcher.exe", "MZ conector");
    publica("_retail_/Data/data.000", bytes_azar(300000, 7), 65536);
    publica("_retail_/Interface/Mi Carpeta/\xC3\xB1.txt", "hola");
  }
  // The manifest, and its signature when `firma_con` names a test key.
  void publica_manifest() {
    const std::string texto = manifest.dump();
    escribe(tienda / "manifest.json", texto);
    if (!firma_con.empty()) escribe(tienda / "manifest.json.sig", firma_prueba(texto, firma_con));
  }
  std::string url_manifest() { return servidor.url("manifest.json"); }

  void arranca(std::vector<std::string> argv = {}) {
    publica_manifest();
    if (std::find(argv.begin(), argv.end(), "--manifest") == argv.end()) {
      argv.insert(argv.begin(), {"--manifest", url_manifest()});
    }
    ent.argv = argv;
    l.reset();
    if (!v.items().empty()) {
      // A new run gets a new window: the old one's timers belong to the old run.
      VentanaFalsa nueva;
      nueva.respuestas_carpeta = std::move(v.respuestas_carpeta);
      nueva.respuestas_pregunta = std::move(v.respuestas_pregunta);
      nueva.tam_pantalla = v.tam_pantalla;
      v = std::move(nueva);
    }
    l = std::make_unique<Lanzador>(v, args_cli(argv), ent, claves);
  }

  // Until `cond` holds: while a background job runs, the wakes of its events are
  // answered as they come and the window's clock stands still (a job takes no time
  // on it, however slow the machine); with none running the clock moves on in
  // small steps.
  bool hasta(const std::function<bool()>& cond, std::chrono::milliseconds plazo = std::chrono::seconds(15)) {
    return espera_hasta(
        [&] {
          if (cond()) return true;
          v.avanza(l && l->sesion().trabajando() ? 0 : 50);
          return cond();
        },
        plazo);
  }
  // A full check started and held at its start (EntornoPrueba::retiene_trabajos):
  // the flow is in `comprobando` until `ent.retiene_trabajos(false)`.
  void comprobacion_retenida() {
    ASSERT_TRUE(hasta([&] { return l->sesion().puede(Orden::reparar); })) << estado_txt();
    ent.retiene_trabajos(true);
    clic(l->vista().b_reparar);
    ASSERT_EQ(l->sesion().flujo().fase(), Fase::comprobando);
  }
  // A job that failed: the flow stops in `en_pausa` with `fallo` on the status
  // line, and the held check's own end comes too late to count.
  void trabajo_fallido(const std::string& fallo = "fallo de prueba") {
    comprobacion_retenida();
    l->sesion().eventos().pon(ev::Error{fallo});
    ASSERT_TRUE(hasta([&] { return l->sesion().flujo().fase() == Fase::en_pausa; })) << estado_txt();
    ent.retiene_trabajos(false);
    ASSERT_TRUE(hasta([&] { const std::string r = log_txt();
      return r.find("flujo: comprobado no cabe en en_pausa") != std::string::npos ||
             r.find("flujo: error no cabe en en_pausa") != std::string::npos; }))
        << log_txt();
  }
  std::string texto(IdItem id) { return v.item(id).texto; }
  std::string color(IdItem id) { return v.item(id).relleno; }
  std::string estado_txt() { return texto(l->vista().t_estado); }
  std::string log_txt() {
    try {
      return lee(config / "launcher.log");
    } catch (...) {
      return {};
    }
  }
  void clic(const std::unique_ptr<Boton>& b) { v.dispara(b->fondo(), Suceso::suelta); }

  CarpetaTemporal tienda, config, juego;
  ServidorPrueba servidor;
  VentanaFalsa v;
  EntornoPrueba ent;
  Json manifest = Json{{"version", "12.1.0"}, {"base_url", "files/"}, {"files", Json::array()}};
  std::unique_ptr<Lanzador> l;
  // The keys the launcher is built with, and the test key that signs the store.
  std::vector<std::string> claves;
  std::string firma_con;
};

// The session alone, as tvh-instala and the window each drive it: its questions
// answered from the recording window's script, its timers and wake on that
// window's clock, every screen it hands on kept.
class SesionPrueba : public LanzadorPrueba, private Preguntas, private Temporizador {
 public:
  ~SesionPrueba() override {
    ent.retiene_trabajos(false);
    if (s) {
      s->pausar();
      s.reset();
    }
  }
  void arranca_sesion(std::vector<std::string> argv = {}) {
    publica_manifest();
    if (std::find(argv.begin(), argv.end(), "--manifest") == argv.end()) {
      argv.insert(argv.begin(), {"--manifest", url_manifest()});
    }
    ent.argv = argv;
    s.reset();
    pantallas.clear();
    if (!v.items().empty() || !v.temporizadores().empty()) {
      // A new run gets a new loop: the old one's timers belong to the old session.
      VentanaFalsa nueva;
      nueva.respuestas_carpeta = std::move(v.respuestas_carpeta);
      nueva.respuestas_pregunta = std::move(v.respuestas_pregunta);
      v = std::move(nueva);
    }
    v.al_avisar([this] {
      if (s) s->bombea();
    });
    Preguntas& preguntas = *this;
    Temporizador& temporizador = *this;
    s = std::make_unique<Sesion>(args_cli(argv), ent, preguntas, temporizador,
                                 [this](const Pantalla& p) { pantallas.push_back(p); });
  }
  const Pantalla& pantalla() const { return s->pantalla(); }

  std::unique_ptr<Sesion> s;
  std::vector<Pantalla> pantallas;

 private:
  bool pregunta(const std::string& titulo, const std::string& mensaje) override { return v.pregunta(titulo, mensaje); }
  std::string elige_carpeta(const std::string& titulo, const std::string& inicial) override {
    return v.elige_carpeta(titulo, inicial);
  }
  void despues(int ms, std::function<void()> f) override { v.despues(ms, std::move(f)); }
  void avisa() override { v.avisa(); }
};

}  // namespace tvh::prueba
