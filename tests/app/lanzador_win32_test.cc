// The real TORVENHOLD-Launcher.exe, as a Windows player and an operator's script
// would use it: unattended runs judged by their exit status and files, the
// self-update swap, and the window driven with real pointer input.
#include <windows.h>
#include <oleacc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/consola.h"
#include "platform/ficheros.h"
#include "platform/md5.h"
#include "platform/procesos_win32.h"
#include "platform/servicios.h"
#include "platform/texto_win32.h"
#include "tests/soporte/claves_prueba.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

using Json = nlohmann::json;

const char* const kRelativos[] = {"_retail_/Wow.exe", "_retail_/Data/data.000",
                                  "_retail_/Interface/Mi Carpeta/\xC3\xB1.lua", "_retail_/WTF/Config.wtf"};

class LanzadorWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of its own, without the pictures beside it: they must come from
    // inside the executable.
    fs::create_directories(t / "bin");
    fs::copy_file(TVH_LANZADOR, exe());
    escribe(t / "srv/files/_retail_/Wow.exe", "MZ juego");
    escribe(t / "srv/files/_retail_/Burralis Game Launcher.exe", "MZ conector");
    escribe(t / "srv/files/_retail_/Data/data.000", bytes_azar(10 * 65536 + 77, 1));
    escribe(t / "srv/files" / ruta_de_utf8("_retail_/Interface/Mi Carpeta/\xC3\xB1.lua"), "print('hola')");
    escribe(t / "srv/files/_retail_/WTF/Config.wtf", "SET gxWindow \"1\"\r\n");
    publica({"--version", "12.1.0", "--mutable", "_retail_/WTF/*"});
  }

  fs::path exe() const { return t / "bin" / "TORVENHOLD-Launcher.exe"; }

  void publica(std::vector<std::string> opciones) {
    std::vector<std::string> args = {"--carpeta", utf8_de_ruta(t / "srv/files"), "--salida",
                                     utf8_de_ruta(t / "srv/manifest.json"), "--trozo", "65536", "--base-url", "files/"};
    args.insert(args.end(), opciones.begin(), opciones.end());
    ResultadoProceso r = ejecuta(TVH_PUBLICA, args, {}, 60);
    ASSERT_EQ(r.codigo, 0) << r.error;
  }

  int lanzador(const std::vector<std::string>& args) { return ejecuta(utf8_de_ruta(exe()), args, {}, 120).codigo; }

  // The manifest names `cuerpo` as the newest launcher.
  void publica_lanzador(const std::string& cuerpo) {
    escribe(t / "srv/TORVENHOLD-Launcher.exe", cuerpo);
    Json m = Json::parse(lee(t / "srv/manifest.json"));
    m["launcher"] = {{"version", "9.9.9"}, {"md5", md5_hex(cuerpo)}, {"url", "TORVENHOLD-Launcher.exe"}};
    escribe(t / "srv/manifest.json", m.dump());
  }

  void instalado_igual(const fs::path& juego) {
    for (const char* rel : kRelativos) {
      EXPECT_EQ(lee(juego / ruta_de_utf8(rel)), lee(t / "srv/files" / ruta_de_utf8(rel))) << juego << " " << rel;
    }
  }

  std::size_t veces(const std::string& que) {
    const std::string r = registro();
    std::size_t n = 0;
    for (std::size_t i = r.find(que); i != std::string::npos; i = r.find(que, i + 1)) ++n;
    return n;
  }

  std::string registro() {
    try {
      return lee(t / "bin" / "launcher.log");
    } catch (...) {
      return {};
    }
  }

  CarpetaTemporal t;
};

TEST_F(LanzadorWin32, InstalaDesatendidoYReparaUnTrozo) {
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::vector<std::string> base = {"--auto", "--sin-autoupdate", "--dir", utf8_de_ruta(juego), "--manifest",
                                         servidor.url("manifest.json")};
  ASSERT_EQ(lanzador(base), 0) << registro();
  for (const char* rel : kRelativos) EXPECT_EQ(lee(juego / ruta_de_utf8(rel)), lee(t / "srv/files" / ruta_de_utf8(rel))) << rel;
  EXPECT_EQ(lee(juego / ".tvh/version.txt"), "12.1.0");

  std::string datos = lee(juego / "_retail_/Data/data.000");
  datos[3 * 65536 + 5] ^= 0x40;
  escribe(juego / "_retail_/Data/data.000", datos);
  servidor.olvida_peticiones();
  std::vector<std::string> reparar = base;
  reparar.push_back("--reparar");
  ASSERT_EQ(lanzador(reparar), 0) << registro();
  auto pet = servidor.peticiones_de("files/_retail_/Data/data.000");
  ASSERT_EQ(pet.size(), 1u);
  EXPECT_EQ(pet[0].range, "bytes=196608-262143");
  EXPECT_EQ(lee(juego / "_retail_/Data/data.000"), lee(t / "srv/files/_retail_/Data/data.000"));
}

TEST_F(LanzadorWin32, JugarDesatendidoConElConectorDePrueba) {
  fs::path retail = t / "srv/files/_retail_";
  fs::copy_file(TVH_CONECTOR_PRUEBA, retail / "Wow.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(TVH_CONECTOR_PRUEBA, retail / "Burralis Game Launcher.exe", fs::copy_options::overwrite_existing);
  escribe(retail / "conector_prueba.txt", "lineas conectando\nwow 600000\nespera 300\n");
  publica({"--mutable", "_retail_/conector_prueba.txt"});
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::vector<std::string> base = {"--auto", "--sin-autoupdate", "--dir", utf8_de_ruta(juego), "--manifest",
                                         servidor.url("manifest.json")};
  ASSERT_EQ(lanzador(base), 0) << registro();
  // The player accepted the connector's terms in an earlier run.
  escribe(t / "bin" / "launcher_config.json", "{\"burralis_acepto\": true}");

  std::vector<std::string> jugar = base;
  jugar.push_back("--jugar");
  EXPECT_EQ(lanzador(jugar), 0) << registro();
  EXPECT_NE(registro().find("Wow.exe en marcha"), std::string::npos) << registro();
  EXPECT_NE(lee(t / "bin" / "conector.log").find("conectando"), std::string::npos);
  EXPECT_NE(lee(juego / "_retail_/WTF/Config.wtf").find("SET portal \"logon.torvenhold.example\""), std::string::npos);

  // The stand-in game, up until ended here so the watch sees it however late it
  // looks, must be gone before the connector fails.
  termina_procesos_de(juego / "_retail_");
  ASSERT_TRUE(espera_hasta([] { return !proceso_en_marcha("Wow.exe"); }));
  escribe(juego / "_retail_/conector_prueba.txt", "lineas sin parche para esta version\ncodigo 1\n");
  EXPECT_EQ(lanzador(jugar), 4) << registro();
  EXPECT_NE(registro().find("jugar: el conector se cerro (codigo 1) sin abrir el juego: sin parche para esta version"),
            std::string::npos)
      << registro();
}

// The "new build" is the test connector: started in the launcher's folder, it
// writes down the arguments it was given, takes the single-instance lock as a
// launcher that came up does, and ends with 3, which the unattended run that
// started it ends with too.
TEST_F(LanzadorWin32, AutoactualizacionCambiaElExeYRelanzaConLosMismosArgumentos) {
  const std::string nuevo = lee(TVH_CONECTOR_PRUEBA);
  publica_lanzador(nuevo);
  escribe(t / "bin" / "conector_prueba.txt", "candado 1500\ncodigo 3\n");
  ServidorPrueba servidor(t / "srv");
  const std::vector<std::string> args = {"--auto", "--dir", utf8_de_ruta(t / "juego"), "--manifest",
                                         servidor.url("manifest.json")};
  EXPECT_EQ(lanzador(args), 3) << registro();
  ASSERT_TRUE(espera_hasta([&] { return fs::exists(t / "bin" / "conector_informe.json"); })) << registro();
  // By digest: a program in a failed comparison would be printed byte by byte.
  EXPECT_EQ(md5_hex(lee(exe())), md5_hex(nuevo));
  EXPECT_FALSE(fs::exists(t / "bin" / "TORVENHOLD-Launcher.exe.new"));
  Json informe;
  ASSERT_TRUE(espera_hasta([&] {
    try {
      informe = Json::parse(lee(t / "bin" / "conector_informe.json"));
      return true;
    } catch (...) {
      return false;
    }
  }));
  EXPECT_EQ(informe["args"], Json(args));
  EXPECT_NE(registro().find("autoupdate: reemplazado, relanzo"), std::string::npos) << registro();
}

// The program built with the test key, against a store signed by tvh-publica.exe:
// it installs; a tampered, unsigned, foreign or replayed manifest ends the run with
// 3 and installs nothing.
TEST_F(LanzadorWin32, TiendaFirmadaConLaClaveDeLaCompilacion) {
  fs::copy_file(TVH_LANZADOR_FIRMADO, exe(), fs::copy_options::overwrite_existing);
  const std::vector<std::string> firma = {"--version", "12.1.0", "--clave-privada", utf8_de_ruta(ruta_clave("prueba", true))};
  publica(firma);
  ServidorPrueba servidor(t / "srv");
  auto corre = [&](const fs::path& juego) {
    return lanzador({"--auto", "--sin-autoupdate", "--dir", utf8_de_ruta(juego), "--manifest", servidor.url("manifest.json")});
  };
  ASSERT_EQ(corre(t / "juego"), 0) << registro();
  EXPECT_EQ(lee(t / "juego/_retail_/Wow.exe"), "MZ juego");
  const Json m = Json::parse(lee(t / "srv/manifest.json"));
  EXPECT_EQ(Json::parse(lee(t / "bin/launcher_config.json"))["serie_manifest"], m["serie"]);
  fs::copy_file(t / "srv/manifest.json", t / "viejo.json");
  fs::copy_file(t / "srv/manifest.json.sig", t / "viejo.json.sig");

  struct Caso {
    const char* nombre;
    std::function<void()> estropea;
    const char* motivo;
  };
  const Caso casos[] = {
      {"byte", [&] {
         std::string texto = lee(t / "srv/manifest.json");
         texto[texto.find("12.1.0") + 5] = '1';
         escribe(t / "srv/manifest.json", texto);
       }, "firma del manifest no válida"},
      {"sin-firma", [&] { fs::remove(t / "srv/manifest.json.sig"); }, "firma del manifest no válida"},
      {"otra-clave", [&] { publica({"--version", "12.1.0", "--clave-privada", utf8_de_ruta(ruta_clave("otra", true))}); },
       "firma del manifest no válida"},
      {"serie-repetida", [&] {
         std::vector<std::string> nueva = firma;
         nueva.insert(nueva.end(), {"--anterior", utf8_de_ruta(t / "viejo.json")});
         publica(nueva);
         ASSERT_EQ(corre(t / "juego"), 0) << registro();
         escribe(t / "srv/manifest.json", lee(t / "viejo.json"));
         escribe(t / "srv/manifest.json.sig", lee(t / "viejo.json.sig"));
       }, "manifest más antiguo que el ya visto"},
  };
  for (const Caso& c : casos) {
    publica(firma);
    c.estropea();
    const fs::path juego = t / "otro" / c.nombre;
    EXPECT_EQ(corre(juego), 3) << c.nombre << "\n" << registro();
    EXPECT_NE(registro().find(std::string("manifest: ") + c.motivo), std::string::npos) << c.nombre << "\n" << registro();
    EXPECT_FALSE(fs::exists(juego / "_retail_")) << c.nombre;
  }
}

// The signed program updates itself only to a build the signed manifest names by
// its SHA-256. The "new build" is the signed program itself with a tail Windows
// ignores, so that it comes up, takes the lock and installs.
TEST_F(LanzadorWin32, AutoactualizacionFirmadaPideElSha256) {
  fs::copy_file(TVH_LANZADOR_FIRMADO, exe(), fs::copy_options::overwrite_existing);
  const std::string viejo = lee(exe());
  const std::string nuevo = viejo + std::string("\0TORVENHOLD 9.9.9", 17);
  escribe(t / "srv/TORVENHOLD-Launcher.exe", nuevo);
  Json m = Json::parse(lee(t / "srv/manifest.json"));
  auto publica_firmado = [&] {
    const std::string texto = m.dump();
    escribe(t / "srv/manifest.json", texto);
    escribe(t / "srv/manifest.json.sig", firma_prueba(texto));
  };
  ServidorPrueba servidor(t / "srv");
  const std::vector<std::string> args = {"--auto", "--dir", utf8_de_ruta(t / "juego"), "--manifest",
                                         servidor.url("manifest.json")};
  m["launcher"] = {{"version", "9.9.9"}, {"md5", md5_hex(nuevo)}, {"url", "TORVENHOLD-Launcher.exe"}};
  publica_firmado();
  EXPECT_EQ(lanzador(args), 0) << registro();
  EXPECT_NE(registro().find("autoupdate: el manifest no da el sha256 del lanzador nuevo; no se actualiza"),
            std::string::npos)
      << registro();
  EXPECT_EQ(md5_hex(lee(exe())), md5_hex(viejo));

  m["launcher"]["sha256"] = sha256_hex(nuevo);
  publica_firmado();
  EXPECT_EQ(lanzador(args), 0) << registro();
  EXPECT_EQ(md5_hex(lee(exe())), md5_hex(nuevo));
  EXPECT_EQ(veces("autoupdate: reemplazado, relanzo"), 1u) << registro();
  instalado_igual(t / "juego");
}

// The real launcher as its own new build (its bytes and a tail Windows ignores):
// the old one waits for it, the new one installs, and both end with its status.
TEST_F(LanzadorWin32, AutoactualizacionConElLanzadorRealTerminaConSuCodigo) {
  const std::string viejo = lee(exe());
  const std::string nuevo = viejo + std::string("\0TORVENHOLD 9.9.9", 17);
  publica_lanzador(nuevo);
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::vector<std::string> args = {"--auto", "--dir", utf8_de_ruta(juego), "--manifest",
                                         servidor.url("manifest.json")};
  ASSERT_EQ(lanzador(args), 0) << registro();
  EXPECT_EQ(md5_hex(lee(exe())), md5_hex(nuevo));
  instalado_igual(juego);
  EXPECT_EQ(veces("=== TORVENHOLD Launcher"), 2u) << registro();
  EXPECT_EQ(veces("autoupdate: reemplazado, relanzo"), 1u) << registro();
  EXPECT_EQ(veces("--auto: fin con codigo 0"), 2u) << "the new build's end, then the old one's" << registro();
  // The next start finds nothing to update and clears what the swap left.
  ASSERT_EQ(lanzador(args), 0) << registro();
  EXPECT_EQ(veces("=== TORVENHOLD Launcher"), 3u);
  EXPECT_FALSE(fs::exists(t / "bin" / "TORVENHOLD-Launcher.exe.old"));
}

// A new build that is not a program (a quarantined or blocked file reads so) and
// one that ends at once: the original goes back under the launcher's name, this
// run installs, and so does the next one, which neither fetches nor waits for the
// build that failed.
TEST_F(LanzadorWin32, AutoactualizacionQueNoArrancaVuelveALaAnterior) {
  const std::string original = lee(exe());
  struct Caso {
    const char* nombre;
    std::string cuerpo;
    const char* guion;  // conector_prueba.txt beside the launcher
    const char* motivo;
  };
  const Caso casos[] = {
      {"no es un programa", "esto no es un programa\r\n", "", "no se pudo iniciar"},
      {"termina con 1", lee(TVH_CONECTOR_PRUEBA), "codigo 1\n", "terminó con código 1 sin arrancar"},
  };
  for (const Caso& c : casos) {
    publica_lanzador(c.cuerpo);
    escribe(t / "bin" / "conector_prueba.txt", c.guion);
    ServidorPrueba servidor(t / "srv");
    const fs::path juego = t / ("juego-" + std::to_string(&c - casos));
    const std::vector<std::string> args = {"--auto", "--dir", utf8_de_ruta(juego), "--manifest",
                                           servidor.url("manifest.json")};
    for (int vez = 0; vez < 2; ++vez) {
      ASSERT_EQ(lanzador(args), 0) << c.nombre << " " << vez << "\n" << registro();
      EXPECT_EQ(md5_hex(lee(exe())), md5_hex(original)) << c.nombre;
      EXPECT_FALSE(fs::exists(t / "bin" / "TORVENHOLD-Launcher.exe.old")) << c.nombre;
      instalado_igual(juego);
    }
    const auto n = static_cast<std::size_t>(&c - casos + 1);
    EXPECT_EQ(veces(std::string("autoupdate: el lanzador nuevo no arrancó: ")), n) << registro();
    EXPECT_EQ(veces(std::string("no arrancó la última vez; no se baja otra vez")), n) << registro();
    EXPECT_NE(registro().find(c.motivo), std::string::npos) << registro();
  }
}

// A scanner that holds every freshly written file for 500 ms without sharing its
// deletion: three installs in a row and a one-chunk repair end well.
TEST_F(LanzadorWin32, UnEscanerQueRetieneCadaFicheroNuevoNoEstorba) {
  ServidorPrueba servidor(t / "srv");
  const fs::path juegos = t / "juegos";
  fs::create_directories(juegos);
  std::unique_ptr<Proceso> escaner = lanza_vigilado(TVH_ESCANER, {utf8_de_ruta(juegos), "500"}, t.ruta());
  struct Fin {
    Proceso& p;
    ~Fin() { p.mata(); }
  } fin{*escaner};
  for (int i = 1; i <= 3; ++i) {
    const fs::path juego = juegos / std::to_string(i);
    ASSERT_EQ(lanzador({"--auto", "--sin-autoupdate", "--dir", utf8_de_ruta(juego), "--manifest",
                        servidor.url("manifest.json")}),
              0)
        << i << "\n" << registro();
    instalado_igual(juego);
  }
  const fs::path juego = juegos / "3";
  std::string datos = lee(juego / "_retail_/Data/data.000");
  datos[5 * 65536 + 9] ^= 0x20;
  escribe(juego / "_retail_/Data/data.000", datos);
  servidor.olvida_peticiones();
  ASSERT_EQ(lanzador({"--auto", "--sin-autoupdate", "--reparar", "--dir", utf8_de_ruta(juego), "--manifest",
                      servidor.url("manifest.json")}),
            0)
      << registro();
  const auto pet = servidor.peticiones_de("files/_retail_/Data/data.000");
  ASSERT_EQ(pet.size(), 1u);
  EXPECT_EQ(pet[0].range, "bytes=327680-393215");
  instalado_igual(juego);
  EXPECT_FALSE(escaner->termino().has_value()) << "the scanner was there all along";
}

// As a player's own account, where Windows enforces read-only files (Wine as root
// does not): tools/compila_windows.sh runs these with TVH_JUGADOR set.
class LanzadorWin32Jugador : public LanzadorWin32 {
 protected:
  void SetUp() override {
    if (std::getenv("TVH_JUGADOR") == nullptr) GTEST_SKIP() << "solo como usuario normal (tools/compila_windows.sh)";
    LanzadorWin32::SetUp();
    // The point of running here: a read-only file refuses writing.
    const fs::path f = t / "solo-lectura";
    escribe(f, "x");
    ASSERT_TRUE(SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE h = CreateFileW(f.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    ASSERT_EQ(h, INVALID_HANDLE_VALUE) << "read-only files are writable here: not an ordinary user";
    SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
};

// A client copied from a disc image or a backup: a read-only big file and a
// read-only, hidden, system small file, both damaged, are repaired; the big one by
// its damaged chunk alone.
TEST_F(LanzadorWin32Jugador, ReparaFicherosDeSoloLecturaOcultosYDeSistema) {
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::vector<std::string> base = {"--auto", "--sin-autoupdate", "--dir", utf8_de_ruta(juego), "--manifest",
                                         servidor.url("manifest.json")};
  ASSERT_EQ(lanzador(base), 0) << registro();
  const fs::path grande = juego / "_retail_/Data/data.000", pequeno = juego / "_retail_/Wow.exe";
  std::string datos = lee(grande);
  datos[7 * 65536 + 3] ^= 0x01;
  escribe(grande, datos);
  escribe(pequeno, "MZ juegO");
  ASSERT_TRUE(SetFileAttributesW(grande.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW(pequeno.c_str(),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  servidor.olvida_peticiones();
  std::vector<std::string> reparar = base;
  reparar.push_back("--reparar");
  ASSERT_EQ(lanzador(reparar), 0) << registro();
  const auto pet = servidor.peticiones_de("files/_retail_/Data/data.000");
  ASSERT_EQ(pet.size(), 1u);
  EXPECT_EQ(pet[0].range, "bytes=458752-524287");
  instalado_igual(juego);
  // Repaired files come back as plain files.
  for (const fs::path& f : {grande, pequeno}) {
    EXPECT_EQ(GetFileAttributesW(f.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              0u)
        << f;
  }
}

// --- The window, through the screen ---

struct Ventana {
  HWND hwnd = nullptr;

  COLORREF pixel(int x, int y) const {
    HDC dc = GetDC(hwnd);
    COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(hwnd, dc);
    return c;
  }
  // The pointer's messages as the window receives them from a mouse. (Input sent
  // to the screen from another process does not reach a Wine window on a
  // virtual display without a window manager.)
  void puntero(int x, int y) const { PostMessageW(hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(x, y)); }
  void clic(int x, int y) const {
    puntero(x, y);
    PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageW(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
  }
};

TEST_F(LanzadorWin32, VentanaDeMilPorSeiscientosVeinteQueInstalaConUnClic) {
  if (GetSystemMetrics(SM_CXSCREEN) < 1000) GTEST_SKIP() << "sin pantalla";
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  lanza_separado(exe(), {"--sin-autoupdate", "--dir", utf8_de_ruta(juego), "--manifest", servidor.url("manifest.json")},
                 t / "bin");
  Ventana v;
  ASSERT_TRUE(espera_hasta([&] { return (v.hwnd = FindWindowW(nullptr, L"TORVENHOLD Launcher")) != nullptr; },
                           std::chrono::seconds(30)));
  // The window is made first and then given its size and place.
  RECT r{};
  EXPECT_TRUE(espera_hasta([&] {
    GetClientRect(v.hwnd, &r);
    return r.right - r.left == 1000 && r.bottom - r.top == 620;
  })) << r.right - r.left << "x" << r.bottom - r.top;
  ASSERT_TRUE(espera_hasta([&] { return registro().find("comprobado") != std::string::npos; })) << registro();

  // The main button's lower half lights up under the pointer.
  v.puntero(500, 300);
  ASSERT_TRUE(espera_hasta([&] { return v.pixel(750, 530) == RGB(0xa8, 0x7a, 0x26); })) << std::hex << v.pixel(750, 530);
  v.puntero(850, 520);
  EXPECT_TRUE(espera_hasta([&] { return v.pixel(750, 530) == RGB(0xc9, 0x9a, 0x3a); })) << std::hex << v.pixel(750, 530);

  v.clic(850, 500);
  ASSERT_TRUE(espera_hasta([&] { return registro().find("comprobado (completo=False): faltan 0") != std::string::npos; },
                           std::chrono::seconds(60)))
      << registro();
  for (const char* rel : kRelativos) EXPECT_EQ(lee(juego / ruta_de_utf8(rel)), lee(t / "srv/files" / ruta_de_utf8(rel))) << rel;

  // Closing the window ends the launcher.
  PostMessageW(v.hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(espera_hasta([&] { return FindWindowW(nullptr, L"TORVENHOLD Launcher") == nullptr; }));
}

// The player closes the window mid-download: the process ends at once, and the next
// run fetches none of the chunks already proven.
TEST_F(LanzadorWin32, CerrarLaVentanaTerminaEnElActoSinPerderTrozos) {
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::string rel = "_retail_/Data/data.000";
  // Every 64 KiB chunk waits 400 ms for its last byte: a download of seconds.
  servidor.estanca("files/" + rel, 65535, 400);
  std::vector<std::wstring> args;
  for (const std::string& a : {std::string("--auto"), std::string("--sin-autoupdate"), std::string("--dir"),
                               utf8_de_ruta(juego), std::string("--manifest"), servidor.url("manifest.json")}) {
    args.push_back(ancho_de_utf8(a));
  }
  std::wstring linea = linea_de_ordenes(exe().wstring(), args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, linea.data(), nullptr, nullptr, FALSE, 0, nullptr, (t / "bin").wstring().c_str(),
                             &si, &pi));
  CloseHandle(pi.hThread);
  auto buenos = [&] {
    std::set<std::int64_t> b;
    try {
      const Json estado = Json::parse(lee(juego / ruta_de_utf8(rel + ".part.json")));
      for (const Json& i : estado.at("buenos")) b.insert(i.get<std::int64_t>());
    } catch (const std::exception&) {
      // Not written yet, or being replaced.
    }
    return b;
  };
  HWND hwnd = nullptr;
  const bool a_medias = espera_hasta(
      [&] { return buenos().size() >= 3 && (hwnd = FindWindowW(nullptr, L"TORVENHOLD Launcher")) != nullptr; },
      std::chrono::seconds(30));
  if (!a_medias) TerminateProcess(pi.hProcess, 9);
  ASSERT_TRUE(a_medias) << registro();
  const auto antes = std::chrono::steady_clock::now();
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  const DWORD espera = WaitForSingleObject(pi.hProcess, 10000);
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - antes).count();
  DWORD codigo = 99;
  GetExitCodeProcess(pi.hProcess, &codigo);
  if (espera != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
  CloseHandle(pi.hProcess);
  ASSERT_EQ(espera, WAIT_OBJECT_0);
  // The unattended run did not finish: its caller is told so.
  EXPECT_EQ(codigo, 2u);
  EXPECT_LT(segundos, 2.0) << "closing took " << segundos << " s";
  std::printf("cierre: el proceso terminó %.3f s después de cerrar la ventana\n", segundos);
  const std::set<std::int64_t> probados = buenos();
  ASSERT_GE(probados.size(), 3u);
  ASSERT_LT(probados.size(), 11u) << "the download was cut before its end";

  // The next run asks a server of its own: a request the closed run had sent may
  // still reach the first one after this point.
  ServidorPrueba siguiente(t / "srv");
  ASSERT_EQ(lanzador({"--auto", "--sin-autoupdate", "--dir", utf8_de_ruta(juego), "--manifest",
                      siguiente.url("manifest.json")}),
            0)
      << registro();
  EXPECT_EQ(lee(juego / ruta_de_utf8(rel)), lee(t / "srv/files" / ruta_de_utf8(rel)));
  const auto pet = siguiente.peticiones_de("files/" + rel);
  EXPECT_EQ(pet.size(), 11u - probados.size());
  for (const auto& p : pet) {
    for (std::int64_t i : probados) {
      EXPECT_NE(p.range.rfind("bytes=" + std::to_string(i * 65536) + "-", 0), 0u) << "chunk " << i << " again";
    }
  }
}

// The player starts the launcher again while it sits minimised behind another
// window: the second start hands the foreground on, asks for the window and leaves;
// the first comes back in front. Then a screen reader in another process (this
// one) reads the window as the system marshals it.
// The push buttons' names that a screen reader finds in the launcher's window.
template <class Lectura>
void lee_accesibles(HWND hwnd, Lectura& l) {
  IAccessible* a = nullptr;
  l.objeto = AccessibleObjectFromWindow(hwnd, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                        reinterpret_cast<void**>(&a));
  if (l.objeto != S_OK || a == nullptr) return;
  long n = 0;
  l.cuenta = a->get_accChildCount(&n);
  for (long i = 1; i <= n; ++i) {
    VARIANT hijo;
    VariantInit(&hijo);
    hijo.vt = VT_I4;
    hijo.lVal = i;
    VARIANT rol;
    VariantInit(&rol);
    BSTR nombre = nullptr;
    if (a->get_accRole(hijo, &rol) == S_OK && rol.vt == VT_I4 && rol.lVal == ROLE_SYSTEM_PUSHBUTTON &&
        a->get_accName(hijo, &nombre) == S_OK && nombre != nullptr) {
      l.botones.push_back(utf8_de_ancho(std::wstring(nombre, SysStringLen(nombre))));
    }
    if (nombre != nullptr) SysFreeString(nombre);
  }
  a->Release();
}

TEST_F(LanzadorWin32, UnSegundoArranqueTraeAlPrimeroAlFrenteYUnLectorLoLee) {
  if (GetSystemMetrics(SM_CXSCREEN) < 1000) GTEST_SKIP() << "sin pantalla";
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  lanza_separado(exe(), {"--sin-autoupdate", "--dir", utf8_de_ruta(juego), "--manifest", servidor.url("manifest.json")},
                 t / "bin");
  HWND hwnd = nullptr;
  ASSERT_TRUE(espera_hasta([&] { return (hwnd = FindWindowW(nullptr, L"TORVENHOLD Launcher")) != nullptr; },
                           std::chrono::seconds(30)));
  // Whatever fails below, the launcher started here does not outlive the test.
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  struct Termina {
    DWORD pid;
    ~Termina() {
      if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) TerminateProcess(h, 9);
        CloseHandle(h);
      }
    }
  } termina{pid};
  ASSERT_TRUE(espera_hasta([&] { return registro().find("comprobado") != std::string::npos; })) << registro();
  ShowWindow(hwnd, SW_MINIMIZE);
  ASSERT_TRUE(espera_hasta([&] { return IsIconic(hwnd) != FALSE; }));
  HWND otra = CreateWindowExW(0, L"STATIC", L"otra", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 200, 100, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(otra);

  fs::create_directories(t / "bin2");
  fs::copy_file(TVH_LANZADOR, t / "bin2" / "TORVENHOLD-Launcher.exe");
  const auto antes = std::chrono::steady_clock::now();
  ResultadoProceso r = ejecuta(utf8_de_ruta(t / "bin2" / "TORVENHOLD-Launcher.exe"), {}, {}, 60);
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - antes).count();
  EXPECT_EQ(r.codigo, 0) << r.error;
  // Twelve tries would sleep 5.5 s between them, however fast the machine.
  EXPECT_LT(segundos, 5.5) << "no wait for the lock";
  std::printf("segundo arranque: terminó en %.3f s\n", segundos);
  std::string suyo;
  try {
    suyo = lee(t / "bin2" / "launcher.log");
  } catch (const std::exception&) {
  }
  EXPECT_NE(suyo.find("candado: ya hay un launcher abierto"), std::string::npos) << suyo;
  EXPECT_TRUE(espera_hasta([&] { return registro().find("otro arranque pide la ventana") != std::string::npos; }))
      << registro();
  EXPECT_TRUE(espera_hasta([&] { return IsIconic(hwnd) == FALSE; })) << "restored";
  EXPECT_TRUE(espera_hasta([&] { return GetForegroundWindow() == hwnd; })) << "in front";
  DestroyWindow(otra);

  // Narrator's and NVDA's way in: the client's object, marshalled from the
  // launcher's process. Read on a thread of its own and waited for with a bound:
  // a call between processes that never returns must fail the test, not hang the
  // suite with the launcher left running.
  struct Lectura {
    HRESULT objeto = E_FAIL, cuenta = E_FAIL;
    std::vector<std::string> botones;
  };
  auto lectura = std::make_shared<Lectura>();
  auto hecha = std::make_shared<std::promise<void>>();
  std::future<void> leida = hecha->get_future();
  std::thread([hwnd, lectura, hecha] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    lee_accesibles(hwnd, *lectura);
    CoUninitialize();
    hecha->set_value();
  }).detach();
  if (leida.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the screen reader's calls into the launcher did not return in 30 s";
  } else {
    EXPECT_EQ(lectura->objeto, S_OK);
    EXPECT_EQ(lectura->cuenta, S_OK);
    EXPECT_EQ(lectura->botones, (std::vector<std::string>{"INSTALAR", "CARPETA", "REPARAR",
                                                          "L\xC3\xADmite de descarga: sin l\xC3\xADmite"}));
  }

  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(espera_hasta([&] { return FindWindowW(nullptr, L"TORVENHOLD Launcher") == nullptr; }));
}

}  // namespace
}  // namespace tvh::prueba
