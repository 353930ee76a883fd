// A loopback store and an install folder for the download tests.
#pragma once

#include <gtest/gtest.h>

#include "engine/cache.h"
#include "engine/motor.h"
#include "platform/md5.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {

// Gives each test a temporary store served over HTTP, an install folder, a fake clock and a
// manifest built in memory. A test publishes files, which writes them to the store and appends
// their entries to the manifest, then builds an engine and hands it entry indices. The outcome is
// read back from the install folder, the requests the server recorded, the clock's waits and the
// captured log lines.
class TiendaPrueba : public ::testing::Test {
 public:
  static constexpr std::int64_t kTrozo = 1048576;

 protected:
  TiendaPrueba() : servidor(tienda.ruta()) {
    manifest["chunk"] = kTrozo;
    manifest["base_url"] = servidor.url();
  }

  // Publishes `datos` under `rel`; chunked entries carry one digest per chunk.
  Json& publica(const std::string& rel, const std::string& datos, bool por_trozos) {
    escribe(tienda / ruta_de_utf8(rel), datos);
    Json e{{"path", rel}, {"size", datos.size()}, {"md5", md5_hex(datos)}};
    if (por_trozos) {
      e["chunks"] = Json::array();
      // The last chunk may be short: 2 * kTrozo + 12345 bytes give three digests, the last over
      // 12345 bytes.
      for (std::size_t i = 0; i < datos.size(); i += kTrozo) {
        e["chunks"].push_back(md5_hex(datos.substr(i, kTrozo)));
      }
    }
    manifest["files"].push_back(e);
    // The reference points into the array, so publishing another entry can invalidate it.
    return manifest["files"].back();
  }

  std::unique_ptr<Motor> motor(double tiempo_max = 30, double ventana_lenta = 60) {
    return std::make_unique<Motor>(manifest, servidor.url("manifest.json"), juego.ruta(), cola,
                                   [this](const std::string& l) {
                                     std::lock_guard<std::mutex> g(m_logs);
                                     logs.push_back(l);
                                   },
                                   servicios(tiempo_max, ventana_lenta));
  }

  ServiciosMotor servicios(double tiempo_max = 30, double ventana_lenta = 60) {
    ServiciosMotor s{nullptr, &reloj, tiempo_max, ventana_lenta};
    // Read when the engine is built, so a test sets the member before calling motor().
    s.espera_ocupado_max = espera_ocupado_max;
    // Fixed so that waits are exact: a Retry-After of 7 becomes 8.75 s.
    s.azar = [] { return 1.0; };
    return s;
  }

  // Jobs carry entries by their index in the manifest: `e` must be one of its entries.
  std::uint32_t indice(const Json& e) const {
    const Json& f = manifest["files"];
    for (std::size_t i = 0; i < f.size(); ++i) {
      // Compared by value: a copy taken before its entry was edited no longer matches.
      if (f[i] == e) return static_cast<std::uint32_t>(i);
    }
    ADD_FAILURE() << "not an entry of the manifest: " << e.dump();
    return UINT32_MAX;
  }
  std::vector<std::uint32_t> todas() const {
    std::vector<std::uint32_t> v(manifest["files"].size());
    for (std::uint32_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
  }

  // The hash cache's records as the last job saved them.
  TablaCache cache_guardada() const { return CacheHashes(juego.ruta(), kTrozo, {}).registros(); }

  std::vector<std::string> rangos(const std::string& rel) {
    std::vector<std::string> r;
    for (const auto& p : servidor.peticiones_de(rel)) r.push_back(p.range);
    return r;
  }

  std::vector<std::string> lineas_log() {
    std::lock_guard<std::mutex> g(m_logs);
    return logs;
  }

  // Declared before servidor, whose constructor needs this folder's path.
  CarpetaTemporal tienda;
  CarpetaTemporal juego;
  ServidorPrueba servidor;
  RelojFalso reloj;
  ColaEventos cola;
  Json manifest = Json{{"base_url", ""}, {"files", Json::array()}};
  double espera_ocupado_max = 0;
  std::mutex m_logs;
  std::vector<std::string> logs;
};

}  // namespace tvh::prueba
