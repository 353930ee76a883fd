// Several files at once: HILOS workers, largest first, one outcome for the run.
#include <algorithm>
#include <cmath>
#include <deque>
#include <string>

#include "comun/ajustes.h"
#include "comun/texto_fallo.h"
#include "engine/grupo_hilos.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/error.h"

namespace tvh {

void Motor::descargar(std::vector<Json> entradas) {
  // Before anything is touched: two workers would otherwise write one file at once. An
  // entry without a path is left to its worker, which fails naming the key.
  {
    RutasVistas vistas(entradas.size());
    for (const Json& e : entradas) {
      auto ruta = e.find("path");
      if (ruta != e.end() && ruta->is_string()) vistas.anota(ruta->get_ref<const std::string&>());
    }
  }
  // Two installers on one folder would rename each other's files away.
  const std::unique_ptr<Cerrojo> cerrojo = toma_cerrojo(true);
  std::vector<std::pair<std::int64_t, Json>> por_tam;
  std::int64_t suma = 0;
  for (Json& e : entradas) {
    std::int64_t s = entero_de(e, "size");
    suma = suma_tamano(suma, e);
    por_tam.emplace_back(s, std::move(e));
  }
  total = suma;
  hechos = 0;
  bajados = 0;
  t0 = reloj().ahora();
  std::stable_sort(por_tam.begin(), por_tam.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  std::mutex m_cola;
  std::deque<Json> pendientes;
  for (auto& [s, e] : por_tam) pendientes.push_back(std::move(e));
  std::vector<std::string> errores;
  std::atomic<double> ultimo_guardado{reloj().ahora()};
  std::atomic<int> vivos{HILOS};
  Aviso fin;

  auto obrero = [&] {
    while (!parar.puesta()) {
      Json e;
      {
        std::lock_guard<std::mutex> g(m_cola);
        if (pendientes.empty()) break;
        e = std::move(pendientes.front());
        pendientes.pop_front();
      }
      try {
        ev.pon("fichero", {texto_opcional(e, "path")});
        descarga(e);
        double ahora = reloj().ahora();
        if (ahora - ultimo_guardado.load() > 20) {
          ultimo_guardado = ahora;
          guarda_cache();
        }
      } catch (const Pausado&) {
        break;
      } catch (const std::exception& ex) {
        {
          std::lock_guard<std::mutex> g(m_cola);
          errores.emplace_back(texto_fallo(ex));
        }
        parar.pon();
        break;
      }
    }
    if (--vivos == 0) fin.da();
  };

  {
    // Should this thread leave early, the workers stop as on a pause and are
    // waited for on the way out.
    GrupoHilos grupo([this] { parar.pon(); });
    for (int i = 0; i < HILOS && grupo.lanza(obrero); ++i) {
    }
    if (grupo.cuantos() == 0) std::rethrow_exception(grupo.fallo());
    if (grupo.fallo()) {
      // The queue is shared: fewer workers still fetch every file.
      if ((vivos -= HILOS - static_cast<int>(grupo.cuantos())) == 0) fin.da();
      log("descarga con " + std::to_string(grupo.cuantos()) + " de " + std::to_string(HILOS) +
          " hilos: " + texto_fallo(grupo.fallo()));
    }

    // Progress every half second; the last worker to end wakes the monitor at once
    // instead of leaving up to half a second on every run.
    // While nothing arrives and a worker waits for a busy server, the player is
    // told when it comes back.
    bool terminado = false;
    std::int64_t visto = bajados.load();
    while (!terminado) {
      terminado = reloj().espera(fin, 0.5);
      const double ahora = reloj().ahora();
      double dt = std::max(0.1, ahora - t0);
      const std::int64_t b = bajados.load();
      ev.pon("descarga", {hechos.load(), total.load(), static_cast<double>(b) / dt});
      if (!terminado && b == visto && ocupado_hasta_.load() > ahora) {
        ev.pon("servidor_ocupado", {static_cast<std::int64_t>(std::ceil(ocupado_hasta_.load() - ahora))});
      }
      visto = b;
    }
    grupo.une();
  }
  guarda_cache();

  if (!errores.empty()) throw Error(errores.front());
  if (parar.puesta()) throw Pausado();
}

}  // namespace tvh
