// Power cuts: each workload runs for real against the loopback store while the
// file operations are recorded; every state a power cut can leave of them (ext4
// data=ordered and NTFS, modelo.h) is put on disk, and the next start is run on
// it and judged.
//
// Counts: each workload prints the states it judged as "estados de apagón: N"
// and asserts a floor on them. Each distinct tree is judged once, up to a bound
// per workload (1200 on Linux, 350 under Windows, where a start costs more):
// past it the prefix states take up to 60 % of it and the rest is drawn, with the
// fixed seed. The
// floors (300 for each engine workload, 5 for each small one) add up to 1225
// under either bound; the download's workers interleave differently from run to
// run, so the counts below the bound vary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "comun/configuracion.h"
#include "engine/instalacion.h"
#include "engine/motor.h"
#include "engine/trozos.h"
#include "game/config_wtf.h"
#include "platform/ficheros.h"
#include "platform/http.h"
#include "platform/md5.h"
#include "tests/apagon/explorador.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"
#include "upkeep/autoactualiza.h"

namespace tvh::prueba::apagon {
namespace {

constexpr std::int64_t kTrozo = 8192;
constexpr std::uint64_t kSemilla = 20141006;

bool empieza(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool acaba(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// One version of the store: its files and its manifest.
struct Version {
  Json manifest;
  std::map<std::string, std::string> ficheros;
};

class Apagon : public ::testing::Test {
 protected:
  Apagon() : servidor(tienda.ruta()) { fs::create_directories(juego); }

  // Version `n` of the store, under tienda/v<n>/.
  Version& version(int n) {
    Version& v = versiones[n];
    if (v.manifest.is_null()) {
      v.manifest = Json{{"version", std::to_string(n)},
                        {"chunk", kTrozo},
                        {"base_url", servidor.url("v" + std::to_string(n) + "/")},
                        {"files", Json::array()}};
    }
    return v;
  }
  void publica(int n, const std::string& rel, const std::string& datos, bool por_trozos) {
    Version& v = version(n);
    escribe(tienda / ("v" + std::to_string(n)) / rel, datos);
    Json e{{"path", rel}, {"size", datos.size()}, {"md5", md5_hex(datos)}};
    if (por_trozos) {
      e["chunks"] = Json::array();
      for (std::size_t i = 0; i < datos.size(); i += kTrozo) e["chunks"].push_back(md5_hex(datos.substr(i, kTrozo)));
    }
    v.manifest["files"].push_back(e);
    v.ficheros[rel] = datos;
  }
  // The files of a first version: chunked and whole, in folders, one empty.
  void publica_primera() {
    publica(1, "_retail_/Data/data.000", bytes_azar(16 * kTrozo + 1000, 1), true);
    publica(1, "_retail_/Data/data.001", bytes_azar(12 * kTrozo + 300, 2), true);
    publica(1, "_retail_/Data/data.002", bytes_azar(5 * kTrozo, 6), true);
    publica(1, "_retail_/Wow.exe", bytes_azar(12000, 3), false);
    publica(1, "_retail_/Utils/ayuda.html", bytes_azar(6000, 7), false);
    publica(1, "_retail_/Interface/Cosas/uno.lua", bytes_azar(3000, 4), false);
    publica(1, "_retail_/Fonts", bytes_azar(2500, 5), false);
    publica(1, "_retail_/vacio.txt", "", false);
  }
  // The player's own files in the install folder, which the launcher did not make.
  void pon_del_jugador() {
    jugador["_retail_/WTF/Account/ALGUIEN/macros-cache.txt"] = "MACRO 1 \"Curar\"\r\n/cast Curar\r\nEND\r\n";
    jugador["_retail_/Screenshots/WoWScrnShot_0101.jpg"] = bytes_azar(5000, 9);
    jugador["_retail_/Interface/Cosas/mio.txt"] = "notas del jugador\r\n";
    for (const auto& [rel, datos] : jugador) escribe(juego / rel, datos);
  }

  ServiciosMotor servicios() {
    ServiciosMotor s{nullptr, &reloj, 10, 60};
    s.hilos_verificacion = 1;
    s.azar = [] { return 0.5; };
    return s;
  }
  std::unique_ptr<Motor> motor(const Json& manifest) {
    return std::make_unique<Motor>(manifest, servidor.url("manifest.json"), juego, cola,
                                   [this](const std::string& l) { anota(l); }, servicios());
  }
  PasosInstalacion pasos(const Json& manifest) {
    return PasosInstalacion{[this, manifest] { return motor(manifest); }, {}, [this](const std::string& l) { anota(l); }};
  }
  void anota(const std::string& l) {
    std::lock_guard<std::mutex> g(m_logs);
    logs.push_back(l);
  }
  std::vector<std::string> toma_logs() {
    std::lock_guard<std::mutex> g(m_logs);
    std::vector<std::string> r;
    r.swap(logs);
    return r;
  }

  // --- What every state of the engine's workloads must hold ---

  // The hash cache reads whole, and no record of it that the next check would
  // trust names bytes other than the file's, unless the tree before the run had
  // that same record over that same file (bytes gone bad under an unchanged time,
  // which only a full check can see).
  static std::string cache_fiel(const Arbol& a, const Arbol* antes = nullptr) {
    const Inodo* c = a.fichero("juego/.tvh/hashes.json");
    if (c == nullptr) return {};
    std::string ilegible;
    const TablaCache cache = lee_cache(c->bytes, [&](const std::string& l) { ilegible = l; });
    if (!ilegible.empty()) return "la cache no se puede leer: " + ilegible;
    std::optional<TablaCache> cache_antes;
    if (const Inodo* ca = antes != nullptr ? antes->fichero("juego/.tvh/hashes.json") : nullptr) {
      cache_antes = lee_cache(ca->bytes);
    }
    // What a record vouches for: the whole digest, and the chunk digests it lists
    // (a record without a whole digest answers for its chunks alone).
    auto fiel = [](const RegistroCache& r, const std::string& bytes) {
      if (!r.md5.empty() && md5_hex(bytes) != r.md5) return false;
      if (r.trozos.empty()) return !r.md5.empty();
      if (r.trozo <= 0 || r.trozos.size() != 32 * static_cast<std::size_t>((r.tam + r.trozo - 1) / r.trozo)) return false;
      for (std::size_t i = 0; i * 32 < r.trozos.size(); ++i) {
        const std::string t = bytes.substr(i * static_cast<std::size_t>(r.trozo), static_cast<std::size_t>(r.trozo));
        if (r.trozos.compare(i * 32, 32, md5_hex(t)) != 0) return false;
      }
      return true;
    };
    for (const auto& [rel, r] : cache) {
      if (!r.valido) continue;
      const Inodo* f = a.fichero("juego/" + rel);
      if (f == nullptr || static_cast<std::int64_t>(f->bytes.size()) != r.tam || f->mtime_ns != r.mtime_ns) continue;
      if (fiel(r, f->bytes)) continue;
      if (cache_antes && cache_antes->count(rel) != 0) {
        const RegistroCache& ra = cache_antes->at(rel);
        const Inodo* fa = antes->fichero("juego/" + rel);
        if (ra.tam == r.tam && ra.mtime_ns == r.mtime_ns && ra.md5 == r.md5 && ra.trozos == r.trozos && fa != nullptr &&
            *fa == *f) {
          continue;
        }
      }
      return "la cache da por bueno '" + rel + "' (" + r.md5 + ") y sus bytes son otros (" + md5_hex(f->bytes) + ")";
    }
    return {};
  }

  // A chunk state names only bytes a cut did not make: each block of a chunk it
  // names holds the manifest's bytes or those the file that stood there before
  // the run has at that place (zeros past its end). A repair or an update reuses
  // that file as the `.part` and names its chunks as candidates, proven before
  // they count; a candidate that fails is fetched over while the state on the
  // device may still name it (NTFS gives no way to make a rename durable first),
  // so a cut can leave it part old, part new, never lost or zeroed.
  std::string estados_fieles(const Arbol& a, const Arbol& inicial) const {
    for (const auto& [n, v] : versiones) {
      for (const Json& e : v.manifest["files"]) {
        if (!e.contains("chunks")) continue;
        const std::string rel = "juego/" + e["path"].get<std::string>();
        const Inodo* part = a.fichero(rel + ".part");
        const Inodo* st = a.fichero(rel + ".part.json");
        if (part == nullptr || st == nullptr) continue;
        std::optional<EstadoTrozos> leido = lee_estado_trozos(st->bytes);
        if (!leido) return "'" + rel + ".part.json' no se puede leer";
        const std::int64_t tam = e["size"].get<std::int64_t>();
        auto buenos = buenos_si_corresponde(*leido, static_cast<std::int64_t>(part->bytes.size()), tam, kTrozo,
                                            e["md5"].get<std::string>());
        if (!buenos) continue;
        const Inodo* antes = inicial.fichero(rel);
        const std::string& nuevo = v.ficheros.at(e["path"].get<std::string>());
        for (std::int64_t i : *buenos) {
          const auto ini = static_cast<std::size_t>(i * kTrozo);
          const std::string trozo = part->bytes.substr(ini, kTrozo);
          if (md5_hex(trozo) == e["chunks"][static_cast<std::size_t>(i)].get<std::string>()) continue;
          std::optional<std::string> viejo;
          if (antes != nullptr) {
            viejo = ini < antes->bytes.size() ? antes->bytes.substr(ini, trozo.size()) : std::string();
            viejo->resize(trozo.size(), '\0');
          }
          for (std::size_t b = 0; b < trozo.size(); b += 4096) {
            const std::string bloque = trozo.substr(b, 4096);
            if ((viejo && bloque == viejo->substr(b, 4096)) || bloque == nuevo.substr(ini + b, bloque.size())) continue;
            return "'" + rel + ".part.json' nombra el trozo " + std::to_string(i) +
                   " y tiene bytes que no son ni los del manifest ni los de antes";
          }
        }
      }
    }
    return {};
  }

  // Every file of the player's is there as it was, or moved aside whole inside
  // the install folder.
  std::string del_jugador_intacto(const Arbol& a) const {
    for (const auto& [rel, datos] : jugador) {
      const Inodo* f = a.fichero("juego/" + rel);
      if (f != nullptr && f->bytes == datos) continue;
      bool apartado = false;
      for (const auto& [nombre, n] : a.contenido()) {
        apartado = apartado || (empieza(nombre, "juego/.tvh/") && acaba(nombre, "/" + rel) && n.bytes == datos);
      }
      if (!apartado) return "el archivo del jugador '" + rel + "' " + (f == nullptr ? "no está" : "tiene otros bytes");
    }
    return {};
  }

  // The install folder holds the store's files of `v` and nothing else but the
  // launcher's own folder and the player's files.
  std::string identico(const Version& v) const {
    const Arbol a = foto(juego);
    const auto contenido = a.contenido();
    for (const auto& [rel, datos] : v.ficheros) {
      auto it = contenido.find(rel);
      if (it == contenido.end()) return "falta '" + rel + "'";
      if (it->second.bytes != datos) return "'" + rel + "' no tiene los bytes de la tienda";
    }
    for (const auto& [rel, n] : contenido) {
      if (v.ficheros.count(rel) != 0 || jugador.count(rel) != 0 || empieza(rel, ".tvh/")) continue;
      return "sobra '" + rel + "'";
    }
    return {};
  }

  // The state as found, then the next start on it (check; then install or
  // repair), then the tree it leaves.
  std::function<std::string(const Arbol&)> juez_motor(const Arbol& inicial, int final, bool completo) {
    return [this, inicial, final, completo](const Arbol& a) -> std::string {
      for (const std::string& f : {cache_fiel(a, &inicial), estados_fieles(a, inicial), del_jugador_intacto(a)}) {
        if (!f.empty()) return "al arrancar: " + f;
      }
      toma_logs();
      cola.toma_todos();  // nobody reads the events: they would pile up state after state
      try {
        std::vector<std::uint32_t> faltan = instala(pasos(versiones.at(final).manifest), completo);
        if (!faltan.empty()) return "tras el arranque siguiente faltan " + std::to_string(faltan.size()) + " archivo(s)";
      } catch (const std::exception& e) {
        std::string log;
        for (const std::string& l : toma_logs()) log += " | " + l;
        return std::string("el arranque siguiente falla: ") + e.what() + log;
      }
      const Arbol despues = foto(raiz);
      for (const std::string& f : {identico(versiones.at(final)), cache_fiel(despues), del_jugador_intacto(despues)}) {
        if (!f.empty()) return "tras el arranque siguiente: " + f;
      }
      return {};
    };
  }

  // Records `carga`, explores its states with `juez`, prints the count and
  // expects no failure and at least `minimo` distinct states.
  void explora_carga(const std::string& nombre, const std::function<void()>& carga,
                     const std::function<std::function<std::string(const Arbol&)>(const Arbol& inicial)>& juez,
                     std::size_t minimo) {
    Grabadora g(raiz);
    if (sin_enlaces) g.sin_enlaces();
    carga();
    ASSERT_EQ(g.termina(), "") << "la grabación no sigue al disco";
    // TVH_APAGON_MAXIMO=N judges N distinct trees at most (0: every one).
    std::size_t maximo = estados_como_mucho();
    if (const char* m = std::getenv("TVH_APAGON_MAXIMO")) {
      maximo = std::strtoull(m, nullptr, 10);
      if (maximo == 0) maximo = SIZE_MAX;
    }
    const Informe inf = explora(g, raiz, juez(g.inicial()), kSemilla, sistemas_de_la_plataforma(), maximo);
    std::cout << inf.resumen(nombre) << "\n";
    // Twelve are enough to see what fails; TVH_APAGON_TODOS=1 prints every one.
    const bool todos = std::getenv("TVH_APAGON_TODOS") != nullptr;
    std::size_t mostrados = 0;
    for (const std::string& f : inf.fallos) {
      if (++mostrados > 12 && !todos) break;
      ADD_FAILURE() << nombre << ": " << f;
    }
    EXPECT_TRUE(inf.fallos.empty()) << inf.fallos.size() << " estado(s) fallan";
    EXPECT_GE(inf.estados, minimo);
  }

  void instala_ya(int n, bool completo = false) {
    ASSERT_TRUE(instala(pasos(version(n).manifest), completo).empty());
  }

  CarpetaTemporal base;
  const fs::path raiz = base / "raiz";
  const fs::path juego = raiz / "juego";
  CarpetaTemporal tienda;
  ServidorPrueba servidor;
  RelojFalso reloj;
  ColaEventos cola;
  std::map<int, Version> versiones;
  std::map<std::string, std::string> jugador;
  bool sin_enlaces = false;  // the recorded volume refuses hard links
  std::mutex m_logs;
  std::vector<std::string> logs;
};

TEST_F(Apagon, InstalacionNueva) {
  publica_primera();
  pon_del_jugador();
  explora_carga(
      "instalación nueva", [&] { instala_ya(1); },
      [&](const Arbol& inicial) { return juez_motor(inicial, 1, false); }, 300);
}

TEST_F(Apagon, Reanudacion) {
  publica_primera();
  pon_del_jugador();
  // A run that stopped part of the way: one file in place, two others with some
  // of their chunks proven.
  escribe(juego / "_retail_/Data/data.002", versiones[1].ficheros["_retail_/Data/data.002"]);
  auto a_medias = [&](const std::string& rel, std::int64_t hechos) {
    const std::string& datos = versiones[1].ficheros[rel];
    std::string part(datos.size(), '\0');
    part.replace(0, static_cast<std::size_t>(hechos * kTrozo), datos, 0, static_cast<std::size_t>(hechos * kTrozo));
    escribe(juego / (rel + ".part"), part);
    std::set<std::int64_t> buenos;
    for (std::int64_t i = 0; i < hechos; ++i) buenos.insert(i);
    escribe(juego / (rel + ".part.json"),
            texto_estado_trozos(EstadoTrozos{static_cast<std::int64_t>(datos.size()), kTrozo, md5_hex(datos), buenos, false}));
  };
  a_medias("_retail_/Data/data.000", 2);
  a_medias("_retail_/Data/data.001", 3);
  explora_carga(
      "reanudación", [&] { instala_ya(1); }, [&](const Arbol& inicial) { return juez_motor(inicial, 1, false); },
      300);
}

TEST_F(Apagon, ActualizacionConBorrarYCambioDeForma) {
  publica_primera();
  pon_del_jugador();
  instala_ya(1);
  // One chunk of data.000 changes (same length: the file is reused chunk by
  // chunk), data.001 grows, Wow.exe changes, uno.lua goes by `borrar`, the folder
  // Interface/Cosas becomes a file and the file Fonts a folder; ayuda.html moves
  // (copied from where it was, which `borrar` then removes).
  std::string d0 = versiones[1].ficheros["_retail_/Data/data.000"];
  d0.replace(2 * kTrozo, 100, bytes_azar(100, 11));
  publica(2, "_retail_/Data/data.000", d0, true);
  publica(2, "_retail_/Data/data.001", bytes_azar(11 * kTrozo + 10, 12), true);
  publica(2, "_retail_/Data/data.002", versiones[1].ficheros["_retail_/Data/data.002"], true);
  publica(2, "_retail_/Docs/ayuda.html", versiones[1].ficheros["_retail_/Utils/ayuda.html"], false);
  publica(2, "_retail_/Wow.exe", bytes_azar(12500, 13), false);
  publica(2, "_retail_/Interface/Cosas", bytes_azar(1500, 14), false);
  publica(2, "_retail_/Fonts/frizqt.ttf", bytes_azar(4000, 15), false);
  publica(2, "_retail_/vacio.txt", "", false);
  versiones[2].manifest["borrar"] = Json::array({"_retail_/Interface/Cosas/uno.lua", "_retail_/Utils/ayuda.html"});
  explora_carga(
      "actualización", [&] { instala_ya(2); }, [&](const Arbol& inicial) { return juez_motor(inicial, 2, false); },
      300);
}

TEST_F(Apagon, Reparacion) {
  publica_primera();
  pon_del_jugador();
  instala_ya(1);
  // Bytes gone bad under an unchanged time, as a failing disk leaves them: only a
  // full check sees them.
  auto estropea = [&](const std::string& rel, std::size_t en) {
    const fs::path p = juego / rel;
    const Atributos a = atributos(p);
    std::string s = lee(p);
    s[en] = static_cast<char>(s[en] ^ 0x5A);
    escribe(p, s);
    fija_hora_ns(p, a.mtime_ns);
  };
  estropea("_retail_/Data/data.000", 3 * kTrozo + 7);
  estropea("_retail_/Data/data.000", 7 * kTrozo + 70);
  estropea("_retail_/Data/data.001", kTrozo + 1);
  estropea("_retail_/Data/data.002", 2 * kTrozo + 2);
  estropea("_retail_/Wow.exe", 100);
  estropea("_retail_/Utils/ayuda.html", 10);
  explora_carga(
      "reparación", [&] { instala_ya(1, true); }, [&](const Arbol& inicial) { return juez_motor(inicial, 1, true); },
      300);
}

TEST_F(Apagon, GuardadoDeLaCache) {
  publica_primera();
  pon_del_jugador();
  instala_ya(1);
  // A cache of another day: the next check hashes every file again and saves it.
  fs::remove(juego / ".tvh/hashes.json");
  escribe(juego / ".tvh/hashes.json", "{\"_retail_/Wow.exe\":[1,2,\"" + std::string(32, '0') + "\"]}");
  explora_carga(
      "guardado de la cache", [&] { ASSERT_TRUE(motor(versiones[1].manifest)->comprobar(false).empty()); },
      [&](const Arbol& inicial) { return juez_motor(inicial, 1, false); }, 5);
}

TEST_F(Apagon, GuardadoDeLosAjustes) {
  const fs::path ruta = raiz / "ajustes" / "launcher_config.json";
  const Json viejo = Json{{"install_dir", "C:\\Juegos\\Torvenhold"}, {"serie_manifest", 3}};
  Json nuevo = viejo;
  nuevo["install_dir"] = "D:\\Torvenhold";
  nuevo["acceso_exe"] = "C:\\Torvenhold\\TORVENHOLD-Launcher.exe";
  escribe(ruta, texto_cfg(viejo));
  explora_carga(
      "guardado de los ajustes", [&] { guarda_cfg(ruta, nuevo, [&](const std::string& l) { anota(l); }); },
      [&](const Arbol&) {
        return [&](const Arbol&) -> std::string {
          toma_logs();
          const Json leido = lee_cfg(ruta, [&](const std::string& l) { anota(l); });
          if (leido == viejo || leido == nuevo) return {};
          return "los ajustes leídos no son ni los de antes ni los de después: " + leido.dump();
        };
      },
      5);
}

TEST_F(Apagon, ConfigWtf) {
  const fs::path retail = juego / "_retail_";
  const std::string viejo =
      "SET locale \"esES\"\r\nSET portal \"antiguo.example\"\r\nSET gxWindow \"1\"\r\n# una línea del jugador\r\n";
  escribe(retail / "WTF" / "Config.wtf", viejo);
  std::string nuevo;
  explora_carga(
      "Config.wtf",
      [&] {
        escribe_config_wtf(retail, "logon.torvenhold.example", Json::object());
        nuevo = lee(retail / "WTF" / "Config.wtf");
      },
      [&](const Arbol&) {
        return [&](const Arbol& a) -> std::string {
          const Inodo* f = a.fichero("juego/_retail_/WTF/Config.wtf");
          if (f == nullptr) return "no hay Config.wtf";
          if (f->bytes == viejo || f->bytes == nuevo) return {};
          return "Config.wtf no es ni el de antes ni el de después (" + std::to_string(f->bytes.size()) + " bytes)";
        };
      },
      5);
}

// The swap, where the running build gets its second name by a hard link and
// where the volume has none (a committed copy).
class Autoactualizacion : public Apagon, public ::testing::WithParamInterface<bool> {};

TEST_P(Autoactualizacion, Cambio) {
  const fs::path exe = raiz / "lanzador" / "TORVENHOLD-Launcher.exe";
  const std::string viejo = bytes_azar(30000, 21), nuevo = bytes_azar(31000, 22);
  escribe(exe, viejo);
  escribe(tienda / "lanzador" / "TORVENHOLD-Launcher.exe", nuevo);
  LanzadorNuevo n;
  n.md5 = md5_hex(nuevo);
  n.url = "lanzador/TORVENHOLD-Launcher.exe";
  std::unique_ptr<ClienteHttp> http = crea_cliente_http();
  sin_enlaces = !GetParam();
  const bool con_enlaces = GetParam();
  explora_carga(
      con_enlaces ? "autoactualización" : "autoactualización sin enlaces",
      [&] {
        baja_lanzador(*http, n, servidor.url(), exe, cola, [&](const std::string& l) { anota(l); });
        ASSERT_TRUE(pon_lanzador_nuevo(exe, fs::path(exe).concat(".new"), [&](const std::string& l) { anota(l); }));
      },
      [&](const Arbol&) {
        return [&](const Arbol& a) -> std::string {
          const Inodo* f = a.fichero("lanzador/TORVENHOLD-Launcher.exe");
          if (f == nullptr) return "no hay lanzador con su nombre";
          if (f->bytes != viejo && f->bytes != nuevo) return "el lanzador con su nombre está incompleto";
          // The build that starts cleans what the swap left beside it.
          limpia_old(exe, [&](const std::string& l) { anota(l); });
          const Arbol despues = foto(raiz);
          const Inodo* g = despues.fichero("lanzador/TORVENHOLD-Launcher.exe");
          if (g == nullptr || g->bytes != f->bytes) return "tras arrancar, el lanzador con su nombre cambió";
          if (despues.ficheros.size() != 1) return "tras arrancar quedan restos junto al lanzador";
          return {};
        };
      },
      5);
}

INSTANTIATE_TEST_SUITE_P(Apagon, Autoactualizacion, ::testing::Bool());

}  // namespace
}  // namespace tvh::prueba::apagon
