// A verification pass over a large install whose hash cache is warm, against the
// least any pass must do: one stat of each file. Also the costs paid before the
// pass: parsing the manifest text and building the Motor (which loads the cache;
// it shares the manifest, as the launcher hands it).
//
//   bench_comprobar [--carpeta DIR] [--ficheros 100000] [--repeticiones 5]
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/comun.h"
#include "engine/cache.h"
#include "engine/motor.h"
#include "platform/md5.h"

namespace b = tvh::bench;
using tvh::Json;

namespace {

// 12 x 5 x 5 = 300 leaf folders, three levels below "datos".
constexpr int kNivel1 = 12, kNivel2 = 5, kNivel3 = 5;
constexpr int kHojas = kNivel1 * kNivel2 * kNivel3;
constexpr int kTamMax = 2048;

std::string carpeta_de_hoja(int h) {
  char s[64];
  std::snprintf(s, sizeof s, "datos/z%02d/m%d/h%d/", h / (kNivel2 * kNivel3), (h / kNivel3) % kNivel2, h % kNivel3);
  return s;
}

// Files in path order, as a publishing tool that walks the folders lists them.
Json crea_instalacion(const tvh::fs::path& raiz, std::int64_t n) {
  Json manifest{{"base_url", "http://127.0.0.1:9/"}, {"chunk", 67108864}, {"files", Json::array()}};
  Json& files = manifest["files"];
  b::Azar azar(7);
  std::string datos(kTamMax, '\0');
  int hoja_creada = -1;
  for (std::int64_t i = 0; i < n; ++i) {
    const int hoja = static_cast<int>(i * kHojas / n);
    const std::string carpeta = carpeta_de_hoja(hoja);
    if (hoja != hoja_creada) {
      tvh::fs::create_directories(raiz / carpeta);
      hoja_creada = hoja;
    }
    char nombre[32];
    std::snprintf(nombre, sizeof nombre, "f%06lld.dat", static_cast<long long>(i));
    const std::string rel = carpeta + nombre;
    const auto tam = static_cast<std::size_t>(azar.menor_que(kTamMax + 1));
    azar.llena(datos.data(), tam);
    std::FILE* f = std::fopen((raiz / rel).c_str(), "wb");
    if (f == nullptr || std::fwrite(datos.data(), 1, tam, f) != tam || std::fclose(f) != 0) {
      throw std::runtime_error("no se pudo escribir " + rel);
    }
    files.push_back(Json{{"path", rel}, {"size", tam}, {"md5", tvh::md5_hex(datos.data(), tam)}});
  }
  return manifest;
}

// `hilos`: workers of the look at the entries (the launcher takes the cores on
// solid-state storage and one on a rotating disk; here the benchmark says).
std::unique_ptr<tvh::Motor> motor(const std::shared_ptr<const tvh::Manifest>& manifest, const tvh::fs::path& raiz,
                                  tvh::ColaEventos& cola, int hilos = 1) {
  // As the launcher does: the Motor shares the manifest it was handed.
  tvh::ServiciosMotor servicios;
  servicios.hilos_verificacion = hilos;
  return std::make_unique<tvh::Motor>(manifest, "http://127.0.0.1:9/manifest.json", raiz, cola,
                                      [](const std::string& l) { std::cerr << "log: " << l << "\n"; }, servicios);
}

}  // namespace

int main(int argc, char** argv) {
  b::Argumentos args(argc, argv);
  const std::int64_t n = args.entero("ficheros", 100000);
  const int repeticiones = static_cast<int>(args.entero("repeticiones", 5));
  args.termina("bench_comprobar [--carpeta DIR] [--ficheros 100000] [--repeticiones 5]");
  if (n <= 0 || repeticiones <= 0) return 2;

  try {
    b::CarpetaBench carpeta(args.carpeta(), "comprobar");
    const tvh::fs::path raiz = carpeta / "juego";
    tvh::ColaEventos cola;

    Json manifest;
    double t_creacion = b::cronometra([&] { manifest = crea_instalacion(raiz, n); });
    std::cout << "instalación: " << n << " ficheros de 0-" << kTamMax << " bytes en " << kHojas
              << " carpetas hoja, creada en " << b::con_decimales(t_creacion, 1) << " s" << std::endl;

    const std::string texto = manifest.dump();
    // As the launcher reads it: into types, once.
    std::shared_ptr<const tvh::Manifest> compartido;
    std::vector<b::Tiempo> t_parse;
    for (int r = 0; r < repeticiones; ++r) {
      compartido.reset();
      t_parse.push_back(b::mide([&] { compartido = tvh::Manifest::lee(texto); }));
      if (static_cast<std::int64_t>(compartido->entradas().size()) != n) {
        throw std::runtime_error("el manifest leído no es el escrito");
      }
    }

    // The first pass hashes everything and writes .tvh/hashes.json.
    {
      auto m = motor(compartido, raiz, cola);
      std::vector<std::uint32_t> falta;
      double t = b::cronometra([&] { falta = m->comprobar(false); });
      if (!falta.empty()) throw std::runtime_error("la pasada inicial dio " + std::to_string(falta.size()) + " malos");
      std::cout << "pasada inicial (hash de todo): " << b::con_decimales(t, 2) << " s" << std::endl;
    }
    const tvh::fs::path cache = raiz / ".tvh" / "hashes.json";
    const auto cache_antes = tvh::fs::last_write_time(cache);
    std::cout << "caché: " << b::mib(static_cast<std::int64_t>(tvh::fs::file_size(cache))) << std::endl;

    std::vector<std::string> rutas;
    rutas.reserve(static_cast<std::size_t>(n));
    for (const Json& e : manifest["files"]) rutas.push_back(raiz.string() + "/" + e["path"].get<std::string>());

    // Building a Motor and reading the cache are timed at every repetition while
    // they stay cheap; when slow, the first figures say enough.
    constexpr double kMotorLento = 2.0;
    const int nucleos = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<b::Tiempo> t_motor, t_carga, t_comprobar, t_comprobar_n, t_stat;
    const std::unique_ptr<tvh::Motor> m = motor(compartido, raiz, cola);
    const std::unique_ptr<tvh::Motor> m_n = motor(compartido, raiz, cola, nucleos);
    // Each reads its cache at its first pass: the passes timed are warm ones.
    if (!m->comprobar(false).empty() || !m_n->comprobar(false).empty()) throw std::runtime_error("faltan ficheros");
    b::informa_carga("al empezar");
    for (int r = 0; r < repeticiones; ++r) {
      if (t_motor.empty() || t_motor.back().pared + t_carga.back().pared < kMotorLento) {
        // Built on the window's thread; the cache is read by the job's first look
        // at it, on the job's thread.
        std::unique_ptr<tvh::Motor> nuevo;
        t_motor.push_back(b::mide([&] { nuevo = motor(compartido, raiz, cola); }));
        nuevo.reset();
        tvh::CacheHashes c(raiz, compartido->trozo(), {});
        t_carga.push_back(b::mide([&] { c.asegura(); }));
        const std::size_t registros = c.registros().size();
        if (static_cast<std::int64_t>(registros) != n) {
          throw std::runtime_error("la caché cargada tiene " + std::to_string(registros) + " registros");
        }
      }
      std::vector<std::uint32_t> falta;
      t_comprobar.push_back(b::mide([&] { falta = m->comprobar(false); }));
      if (!falta.empty()) throw std::runtime_error("comprobar dio " + std::to_string(falta.size()) + " malos");
      t_comprobar_n.push_back(b::mide([&] { falta = m_n->comprobar(false); }));
      if (!falta.empty()) throw std::runtime_error("comprobar dio " + std::to_string(falta.size()) + " malos");

      std::int64_t vistos = 0;
      t_stat.push_back(b::mide([&] {
        struct stat st {};
        for (const std::string& p : rutas) {
          if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++vistos;
        }
      }));
      if (vistos != n) throw std::runtime_error("stat vio " + std::to_string(vistos) + " ficheros");
    }
    b::informa_carga("al acabar");
    // A pass that trusted the cache does not hash, so it does not save it either.
    if (tvh::fs::last_write_time(cache) != cache_antes) {
      throw std::runtime_error("comprobar con caché caliente reescribió la caché: no la usó");
    }

    auto pared = [](const std::vector<b::Tiempo>& v) {
      std::vector<double> r;
      for (const b::Tiempo& t : v) r.push_back(t.pared);
      return r;
    };
    auto cpu = [](const std::vector<b::Tiempo>& v) {
      std::vector<double> r;
      for (const b::Tiempo& t : v) r.push_back(t.cpu);
      return r;
    };
    auto ms = [](double s) { return b::con_decimales(s * 1000, 1) + " ms"; };
    auto fila = [&](const std::string& que, const std::vector<double>& p, const std::vector<double>& c,
                    const std::string& cola_linea) {
      std::cout << "  " << b::rellena(que, 40) << ms(b::mejor(p)) << " (mediana "
                << ms(b::mediana(p)) << "; CPU " << ms(b::mejor(c)) << ")" << cola_linea << std::endl;
    };
    auto us_por_fichero = [&](double s) {
      return "  " + b::con_decimales(s * 1e6 / static_cast<double>(n), 2) + " us/fichero";
    };
    std::cout << "mejor de " << repeticiones << ":" << std::endl;
    fila("parse del manifest (" + b::mib(static_cast<std::int64_t>(texto.size())) + " de texto)", pared(t_parse),
         cpu(t_parse), "");
    fila("Motor nuevo (hilo de la ventana)", pared(t_motor), cpu(t_motor),
         t_motor.size() < t_comprobar.size() ? "  [" + std::to_string(t_motor.size()) + " medida(s): lento]" : "");
    fila("carga de la caché (hilo del trabajo)", pared(t_carga), cpu(t_carga),
         "  [esperado muy por debajo de 1 s] " + std::string(b::mejor(pared(t_carga)) < 1.0 ? "OK" : "POR ENCIMA"));
    fila("comprobar(false), caché caliente, 1 hilo", pared(t_comprobar), cpu(t_comprobar),
         us_por_fichero(b::mejor(pared(t_comprobar))));
    fila("  lo mismo, " + std::to_string(nucleos) + " hilos", pared(t_comprobar_n), cpu(t_comprobar_n),
         us_por_fichero(b::mejor(pared(t_comprobar_n))));
    fila("referencia: un stat por fichero", pared(t_stat), cpu(t_stat), us_por_fichero(b::mejor(pared(t_stat))));
    std::cout << "con tiempo de CPU: comprobar/stat = "
              << b::con_decimales(b::mejor(cpu(t_comprobar)) / b::mejor(cpu(t_stat)), 2) << std::endl;
    b::linea_ratio("comprobar/stat, 1 hilo", b::mejor(pared(t_comprobar)) / b::mejor(pared(t_stat)), "<=", 1.3);
    b::linea_ratio("comprobar/stat, " + std::to_string(nucleos) + " hilos",
                   b::mejor(pared(t_comprobar_n)) / b::mejor(pared(t_stat)), "<=", 1.3);
    b::linea_ratio("Motor nuevo (s)", b::mejor(pared(t_motor)), "<=", 0.15);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
