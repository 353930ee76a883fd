// An install folder and a manifest for the verification pass tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "engine/cache.h"
#include "engine/motor.h"
#include "platform/ficheros.h"
#include "platform/md5.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {

class CarpetaYManifest : public ::testing::Test {
 protected:
  // Puts a file in the install folder and its entry in the manifest.
  Json& fichero(const std::string& rel, const std::string& datos, bool en_disco = true) {
    if (en_disco) escribe(t / ruta_de_utf8(rel), datos);
    m["files"].push_back(Json{{"path", rel}, {"size", datos.size()}, {"md5", md5_hex(datos)}});
    return m["files"].back();
  }
  std::unique_ptr<Motor> motor() { return motor_en(t.ruta()); }
  std::unique_ptr<Motor> motor_en(const fs::path& raiz) {
    return std::make_unique<Motor>(
        m, "http://127.0.0.1:1/manifest.json", raiz, cola,
        [this](const std::string& l) {
          std::lock_guard<std::mutex> g(m_logs);
          logs.push_back(l);
        },
        servicios);
  }
  // The hash cache's records as the last job saved them.
  TablaCache cache_guardada() const { return CacheHashes(t.ruta(), trozo_de(m), {}).registros(); }
  // The paths of entries by index, as a pass gives them.
  std::vector<std::string> rutas(const std::vector<std::uint32_t>& v) const {
    std::vector<std::string> r;
    for (std::uint32_t i : v) r.push_back(m["files"].at(i)["path"]);
    return r;
  }
  std::vector<Evento> eventos() {
    auto d = cola.toma_todos();
    return {d.begin(), d.end()};
  }
  CarpetaTemporal t;
  ColaEventos cola;
  Json m = Json{{"files", Json::array()}};
  // A verification may log from several threads.
  std::mutex m_logs;
  std::vector<std::string> logs;
  ServiciosMotor servicios;
};

}  // namespace tvh::prueba
