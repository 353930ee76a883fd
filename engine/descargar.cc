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
#include "engine/velocidad.h"
#include "platform/error.h"

namespace tvh {

namespace {
// The speed shown is that of about this many seconds.
constexpr double kVentanaVelocidad = 5;
}  // namespace

void Motor::descargar(std::vector<std::uint32_t> indices) {
  // Before anything is touched: two workers would otherwise write one file at once.
  // An entry whose path is malformed is left to its worker, which fails naming why.
  for (std::uint32_t i : indices) {
    const FallosEntrada* f = m_.fallos(m_.entrada(i));
    if (f != nullptr && f->ruta.empty() && !f->repetida.empty()) throw Error(f->repetida);
  }
  // Two installers on one folder would rename each other's files away.
  const std::unique_ptr<Cerrojo> cerrojo = toma_cerrojo(true);
  cache_.asegura();
  total_ = suma_tamanos(m_, indices);
  hechos_ = 0;
  bajados_ = 0;
  guardados_ = 0;
  t0_ = reloj().ahora();
  std::stable_sort(indices.begin(), indices.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return m_.entrada(a).tam > m_.entrada(b).tam; });

  std::mutex m_cola;
  std::deque<std::uint32_t> pendientes(indices.begin(), indices.end());
  std::vector<std::string> errores;
  std::atomic<double> ultimo_guardado{reloj().ahora()};
  std::atomic<int> vivos{HILOS};
  Aviso fin;

  auto obrero = [&] {
    while (!parar_.puesta()) {
      std::uint32_t i = 0;
      {
        std::lock_guard<std::mutex> g(m_cola);
        if (pendientes.empty()) break;
        i = pendientes.front();
        pendientes.pop_front();
      }
      try {
        ev_.pon(ev::Fichero{std::string(m_.entrada(i).ruta)});
        descarga(i);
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
        parar_.pon();
        break;
      }
    }
    if (--vivos == 0) fin.da();
  };

  {
    // Should this thread leave early, the workers stop as on a pause and are
    // waited for on the way out.
    GrupoHilos grupo([this] { parar_.pon(); });
    for (int i = 0; i < HILOS && grupo.lanza(obrero); ++i) {
    }
    if (grupo.cuantos() == 0) std::rethrow_exception(grupo.fallo());
    if (grupo.fallo()) {
      // The queue is shared: fewer workers still fetch every file.
      if ((vivos -= HILOS - static_cast<int>(grupo.cuantos())) == 0) fin.da();
      log_("descarga con " + std::to_string(grupo.cuantos()) + " de " + std::to_string(HILOS) +
          " hilos: " + texto_fallo(grupo.fallo()));
    }

    // Progress every half second; the last worker to end wakes the monitor at once
    // instead of leaving up to half a second on every run.
    // The speed is that of the last few seconds, counting only bytes kept: a
    // resumed or limited download shows what it does now.
    // While nothing arrives and a worker waits for a busy server, or for one that
    // refuses connections, the player is told when it is asked again.
    bool terminado = false;
    std::int64_t visto = bajados_.load();
    VelocidadReciente velocidad(kVentanaVelocidad, t0_, guardados_.load());
    while (!terminado) {
      terminado = reloj().vigila(fin, 0.5);
      const double ahora = reloj().ahora();
      ev_.pon(ev::Descarga{hechos_.load(), total_.load(), velocidad.anota(ahora, guardados_.load())});
      const std::int64_t b = bajados_.load();
      const double ocupado = ocupado_hasta_.load(), sin_conexion = sin_conexion_hasta_.load();
      if (!terminado && b == visto && std::max(ocupado, sin_conexion) > ahora) {
        // A server that answers "busy" is there; only without one is it the connection.
        const bool conexion = ocupado <= ahora;
        ev_.pon(ev::ServidorOcupado{static_cast<std::int64_t>(std::ceil((conexion ? sin_conexion : ocupado) - ahora)),
                                    conexion});
      }
      visto = b;
    }
    grupo.une();
  }
  // The record of side files is let go with the job (on Windows an open file
  // cannot leave its name).
  partes_.cierra();
  guarda_cache();

  if (!errores.empty()) throw Error(errores.front());
  if (parar_.puesta()) throw Pausado();
}

}  // namespace tvh
