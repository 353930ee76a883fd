// The speed the launcher's window shows under a download speed limit: the real
// Tk window and its session (the same code the launcher runs), unattended
// (`--auto`), the limit taken from `limite_descarga_kib` in its settings, against
// a store given by address (bench/limite_descarga.sh serves one with tvh-sirve).
// Every half second it reads the detail line the window draws ("… · 4,2 MB/s ·
// quedan 5 s") and prints the whole run's time and, from the fifth second on, the
// speed shown against the limit. Needs a display (xvfb-run).
//   bench_limite_ventana --manifest URL --kib N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/args.h"
#include "bench/comun.h"
#include "platform/ficheros.h"
#include "ui/lanzador.h"

namespace b = tvh::bench;
namespace fs = std::filesystem;

namespace {

// The settings and the log in a scratch folder; the end of the run recorded.
class EntornoBanco : public tvh::Entorno {
 public:
  explicit EntornoBanco(fs::path config) : config_(std::move(config)) {}
  fs::path carpeta_config() override { return config_; }
  std::optional<fs::path> exe_propio() override { return std::nullopt; }
  void crea_accesos_directos(const fs::path&, const std::string&, const std::string&) override {}
  void termina(int c) override { codigo = c; }
  std::optional<int> codigo;

 private:
  fs::path config_;
};

// "1,2 MB de 40,0 MB · 4,2 MB/s · quedan 9 s": the speed in bytes a second.
std::optional<double> velocidad_de(const std::string& detalle) {
  const std::size_t fin = detalle.find("/s");
  if (fin == std::string::npos) return std::nullopt;
  const std::size_t ini = detalle.rfind("\xC2\xB7 ", fin);
  if (ini == std::string::npos) return std::nullopt;
  std::string t = detalle.substr(ini + 3, fin - ini - 3);
  const std::size_t blanco = t.find(' ');
  if (blanco == std::string::npos) return std::nullopt;
  std::string numero = t.substr(0, blanco), unidad = t.substr(blanco + 1);
  for (char& c : numero) c = c == ',' ? '.' : c;
  const double v = std::strtod(numero.c_str(), nullptr);
  const double por = unidad == "GB" ? 1e9 : unidad == "MB" ? 1e6 : unidad == "KB" ? 1e3 : 1;
  return v * por;
}

}  // namespace

int main(int argc, char** argv) {
  std::string manifest;
  std::vector<char*> resto{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--manifest" && i + 1 < argc) {
      manifest = argv[++i];
    } else {
      resto.push_back(argv[i]);
    }
  }
  b::Argumentos a(static_cast<int>(resto.size()), resto.data());
  const std::int64_t kib = a.entero("kib", 4096);
  a.termina("bench_limite_ventana --manifest URL [--kib N] [--carpeta DIR]");
  if (manifest.empty()) {
    std::cerr << "falta --manifest URL\n";
    return 2;
  }
  b::CarpetaBench t(a.carpeta(), "limite-ventana");
  const fs::path config = t.ruta() / "config", juego = t.ruta() / "juego";
  fs::create_directories(config);
  tvh::escribe_fichero(config / "launcher_config.json", "{\"limite_descarga_kib\": " + std::to_string(kib) + "}");
  EntornoBanco ent(config);
  std::unique_ptr<tvh::Ventana> v = tvh::crea_ventana();
  const auto inicio = std::chrono::steady_clock::now();
  auto segundos = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count(); };
  tvh::Lanzador l(*v, tvh::args_cli({"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest", manifest}),
                  ent);
  std::vector<std::pair<double, double>> vistas;
  std::function<void()> mira = [&] {
    if (std::optional<double> s = velocidad_de(l.sesion().pantalla().detalle)) vistas.push_back({segundos(), *s});
    v->despues(500, mira);
  };
  v->despues(500, mira);
  v->bucle();
  const double total = segundos();
  const double limite = static_cast<double>(kib) * 1024;
  double menor = 1e300, mayor = 0, suma = 0;
  int n = 0;
  for (const auto& [cuando, s] : vistas) {
    if (cuando < 5) continue;
    menor = std::min(menor, s);
    mayor = std::max(mayor, s);
    suma += s;
    ++n;
  }
  std::printf("limite_ventana: ventana Tk con limite_descarga_kib %lld: %.2f s, código %d\n",
              static_cast<long long>(kib), total, ent.codigo.value_or(-1));
  if (n > 0) {
    std::printf("  velocidad mostrada desde el 5.º s (%d lecturas): %.2f-%.2f MB/s, media %.2f; límite %.2f MB/s; "
                "ratio %.3f-%.3f (esperado 0.90-1.10)\n",
                n, menor / 1e6, mayor / 1e6, suma / n / 1e6, limite / 1e6, menor / limite, mayor / limite);
  } else {
    std::printf("  sin lecturas de velocidad tras el 5.º s (%zu en total)\n", vistas.size());
  }
  return ent.codigo.value_or(2) == 0 ? 0 : 1;
}
