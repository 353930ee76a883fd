// What only Windows can show: open files, paths past MAX_PATH, FILETIME, names
// compared without regard to case.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/md5.h"
#include "platform/reintento.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

TEST(FicherosWin32, ReemplazaUnFicheroQueOtroTieneAbiertoParaLeer) {
  CarpetaTemporal t;
  fs::path destino = t / "juego.dat";
  prueba::escribe(destino, "viejo");
  prueba::escribe(t / "nuevo", "nuevo");
  {
    Fichero lector(destino, Fichero::Modo::leer);
    reemplaza(t / "nuevo", destino);
    // The reader keeps the file it opened.
    char buf[16];
    EXPECT_EQ(std::string(buf, lector.lee(buf, sizeof buf)), "viejo");
  }
  EXPECT_EQ(lee_fichero(destino), "nuevo");
  EXPECT_FALSE(fs::exists(t / "nuevo"));

  // A program that does not share deletion and never lets go blocks the rename:
  // a refusal, once the wait is over.
  HANDLE ajeno = CreateFileW(destino.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(ajeno, INVALID_HANDLE_VALUE);
  prueba::escribe(t / "otro", "otro");
  const PlanEspera antes = plan_espera_ficheros();
  fija_plan_espera_ficheros({0.01, 0.05, 0.1});
  EXPECT_THROW(reemplaza(t / "otro", destino), ErrorAcceso);
  fija_plan_espera_ficheros(antes);
  CloseHandle(ajeno);
  reemplaza(t / "otro", destino);
  EXPECT_EQ(lee_fichero(destino), "otro");
  // Nothing left beside it once the readers are gone.
  std::vector<fs::path> quedan(fs::directory_iterator(t.ruta()), fs::directory_iterator());
  ASSERT_EQ(quedan.size(), 1u);
  EXPECT_EQ(quedan[0].filename(), "juego.dat");
}

// Holds a file open as a scanner does, without sharing its deletion (and, with
// `compartir` FILE_SHARE_READ alone, its writing), and lets go after `ms`.
class Retencion {
 public:
  Retencion(const fs::path& p, DWORD compartir, int ms) {
    h_ = CreateFileW(p.c_str(), GENERIC_READ, compartir, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h_.load(), INVALID_HANDLE_VALUE) << GetLastError();
    hilo_ = std::thread([this, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      suelta();
    });
  }
  ~Retencion() {
    hilo_.join();
    suelta();
  }
  void suelta() {
    HANDLE h = h_.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

 private:
  std::atomic<HANDLE> h_{INVALID_HANDLE_VALUE};
  std::thread hilo_;
};

// Each operation that writes meets a file held for 300 ms and goes on once it is
// let go, on the plan every operation of the launcher uses.
TEST(FicherosWin32, EsperaAQuienRetieneElFicheroUnMomento) {
  CarpetaTemporal t;
  const fs::path f = t / "data.000.part.json";
  using Operacion = std::function<void()>;
  const std::tuple<const char*, DWORD, Operacion> casos[] = {
      {"reemplazar", FILE_SHARE_READ | FILE_SHARE_WRITE,
       [&] {
         prueba::escribe(t / "nuevo", "nuevo");
         reemplaza(t / "nuevo", f);
         EXPECT_EQ(lee_fichero(f), "nuevo");
       }},
      {"apartar", FILE_SHARE_READ | FILE_SHARE_WRITE,
       [&] {
         reemplaza(f, t / "aparte");
         EXPECT_FALSE(es_fichero(f));
       }},
      {"borrar", FILE_SHARE_READ | FILE_SHARE_WRITE, [&] { EXPECT_TRUE(borra(f)); }},
      {"reescribir", FILE_SHARE_READ, [&] { escribe_fichero(f, "otra vez"); }},
      {"abrir para escribir", FILE_SHARE_READ, [&] {
         Fichero e(f, Fichero::Modo::leer_escribir);
         e.escribe_en(0, "X", 1);
       }},
  };
  for (const auto& [nombre, compartir, operacion] : casos) {
    prueba::escribe(f, "contenido");
    const auto antes = std::chrono::steady_clock::now();
    {
      Retencion escaner(f, compartir, 300);
      EXPECT_NO_THROW(operacion()) << nombre;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - antes).count();
    EXPECT_GE(s, 0.25) << nombre << ": it did meet the hold";
    EXPECT_LT(s, 2.0) << nombre;
  }
}

TEST(FicherosWin32, QuienNoSueltaDaLaCausaTrasLaEspera) {
  CarpetaTemporal t;
  const fs::path f = t / "data.000.part.json";
  prueba::escribe(f, "contenido");
  const PlanEspera antes = plan_espera_ficheros();
  fija_plan_espera_ficheros({0.01, 0.05, 0.2});
  Retencion escaner(f, FILE_SHARE_READ, 1000);
  for (const char* que : {"borrar", "abrir"}) {
    const auto inicio = std::chrono::steady_clock::now();
    try {
      if (std::string(que) == "borrar") {
        borra(f);
      } else {
        escribe_fichero(f, "x");
      }
      ADD_FAILURE() << que;
    } catch (const ErrorAcceso& e) {
      EXPECT_NE(std::string(e.what()).find("en uso por otro programa"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::string("no se pudo ") + que), std::string::npos) << e.what();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    EXPECT_GE(s, 0.19) << que;
    EXPECT_LT(s, 0.9) << que;
  }
  fija_plan_espera_ficheros(antes);
  // A refusal that waiting never mends is answered at once.
  fs::create_directories(t / "carpeta");
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_THROW(escribe_fichero(t / "carpeta", "x"), Error);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count(), 1.0);
}

// A client copied from a disc image or a backup: read-only, hidden and system
// files are rewritten, replaced (coming back as plain files) and deleted.
TEST(FicherosWin32, AtributosDeSoloLecturaOcultoYSistemaNoEstorban) {
  CarpetaTemporal t;
  const fs::path f = t / "Wow.exe";
  const DWORD estorban = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  auto marcado = [&](DWORD a) {
    prueba::escribe(f, "viejo");
    ASSERT_TRUE(SetFileAttributesW(f.c_str(), a));
  };
  for (DWORD a : {static_cast<DWORD>(FILE_ATTRIBUTE_READONLY), estorban,
                  static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)}) {
    // Rewritten in place: what Windows refuses (read-only; hidden and system
    // under CREATE_ALWAYS) is taken off, what it allows may stay.
    marcado(a);
    escribe_fichero(f, "reescrito");
    EXPECT_EQ(lee_fichero(f), "reescrito") << a;

    marcado(a);
    {
      Fichero e(f, Fichero::Modo::leer_escribir);
      e.escribe_en(0, "V", 1);
    }
    EXPECT_EQ(lee_fichero(f), "Viejo") << a;

    marcado(a);
    prueba::escribe(t / "nuevo", "nuevo");
    reemplaza(t / "nuevo", f);
    EXPECT_EQ(lee_fichero(f), "nuevo") << a;
    EXPECT_EQ(GetFileAttributesW(f.c_str()) & estorban, 0u) << a;

    marcado(a);
    EXPECT_TRUE(borra(f)) << a;
    EXPECT_FALSE(fs::exists(f)) << a;
  }
}

// Put aside, a player's read-only file moves as it is: nothing is taken off it,
// and a folder holding one moves too. (Wine run by an ordinary user keeps the
// read-only attribute in the file's permissions, and may keep no hidden one.)
TEST(FicherosWin32, TrasladaLoDeSoloLecturaComoEsta) {
  CarpetaTemporal t;
  const DWORD marcas = FILE_ATTRIBUTE_READONLY;
  prueba::escribe(t / "notas.txt", "mías");
  prueba::escribe(t / "Capturas" / "foto.jpg", "foto");
  ASSERT_TRUE(SetFileAttributesW((t / "notas.txt").c_str(), marcas));
  ASSERT_TRUE(SetFileAttributesW((t / "Capturas" / "foto.jpg").c_str(), marcas));
  fs::create_directories(t / "aparte");
  EXPECT_TRUE(traslada(t / "notas.txt", t / "aparte" / "notas.txt"));
  EXPECT_TRUE(traslada(t / "Capturas", t / "aparte" / "Capturas"));
  EXPECT_EQ(prueba::lee(t / "aparte" / "notas.txt"), "mías");
  EXPECT_EQ(GetFileAttributesW((t / "aparte" / "notas.txt").c_str()) & marcas, marcas);
  EXPECT_EQ(GetFileAttributesW((t / "aparte" / "Capturas" / "foto.jpg").c_str()) & marcas, marcas);
  EXPECT_FALSE(fs::exists(t / "notas.txt"));
  // The count of names as GetFileInformationByHandle gives it.
  fs::create_hard_link(t / "aparte" / "notas.txt", t / "otro nombre.txt");
  EXPECT_EQ(identidad(t / "otro nombre.txt")->enlaces, 2u);
}

TEST(FicherosWin32, RutaDeMasDe260CaracteresRelativaConBarrasYPuntos) {
  CarpetaTemporal t;
  prueba::EnCarpeta aqui(t.ruta());

  const std::string tramo(60, 'x');
  std::string rel;
  for (char c = 'a'; c < 'f'; ++c) rel += std::string(1, c) + tramo + "\xC3\xB1\xE2\x82\xAC/";
  const fs::path carpeta = ruta_de_utf8(rel + "sobra/../");
  const fs::path fichero = carpeta / "datos.bin", final = ruta_de_utf8(rel + "./final.bin");
  ASSERT_GT((t.ruta() / fichero).native().size(), 300u);

  crea_carpetas(carpeta);
  const std::string datos = prueba::bytes_azar(300000, 3);
  escribe_fichero(fichero, datos, true);
  Md5 m;
  {
    Fichero f(fichero, Fichero::Modo::leer);
    char buf[65536];
    for (std::size_t n; (n = f.lee(buf, sizeof buf)) > 0;) m.actualiza(buf, n);
  }
  EXPECT_EQ(m.hex(), md5_hex(datos));
  reemplaza(fichero, final);
  EXPECT_FALSE(es_fichero(fichero));
  ASSERT_TRUE(es_fichero(final));
  EXPECT_EQ(atributos(final).tam, 300000);

  // Where Windows itself sees it: ".." and "." resolved, no "sobra" folder made.
  std::wstring absoluta = L"\\\\?\\" + t.ruta().native() + L"\\" + ruta_de_utf8(rel).make_preferred().native();
  EXPECT_NE(GetFileAttributesW((absoluta + L"final.bin").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW((absoluta + L"sobra").c_str()), INVALID_FILE_ATTRIBUTES);

  EXPECT_TRUE(borra(final));
  EXPECT_FALSE(borra(final));
  // Folders this deep are beyond what CarpetaTemporal's clean-up reaches.
  for (std::wstring w = absoluta; w.size() > 4 + t.ruta().native().size() + 1;) {
    w.pop_back();
    EXPECT_TRUE(RemoveDirectoryW(w.c_str())) << GetLastError();
    w.erase(w.rfind(L'\\') + 1);
  }
}

TEST(FicherosWin32, RutaRealEnFormaLargaYDentroSinMirarMayusculas) {
  CarpetaTemporal t;
  prueba::escribe(t / "Juego" / "Data" / "a.mpq", "x");
  const std::optional<fs::path> juego = ruta_real(t / "juego"), a = ruta_real(t / "JUEGO" / "data" / "A.MPQ");
  ASSERT_TRUE(juego && a);
  EXPECT_EQ(a->native().rfind(L"\\\\?\\", 0), 0u) << a->native();
  EXPECT_TRUE(esta_dentro(*a, *juego));
  const std::tuple<const wchar_t*, const wchar_t*, bool> casos[] = {
      {L"\\\\?\\C:\\Juego\\Data\\x", L"\\\\?\\c:\\JUEGO", true},
      {L"C:/juego/x", L"C:\\Juego\\", true},
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\", true},
      {L"\\\\?\\C:\\Juegos\\x", L"\\\\?\\C:\\juego", false},
      {L"\\\\?\\D:\\Juego\\x", L"\\\\?\\C:\\Juego", false},
      {L"\\\\?\\C:\\Juego", L"\\\\?\\C:\\juego", false},
  };
  for (const auto& [p, carpeta, dentro] : casos) {
    EXPECT_EQ(esta_dentro(p, carpeta), dentro) << fs::path(p) << " " << fs::path(carpeta);
  }
}

std::int64_t ticks_de(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// What the Linux backend computes from a struct stat holding `ns`.
std::int64_t como_linux(std::int64_t ns) {
  std::int64_t s = ns / 1000000000, resto = ns % 1000000000;
  if (resto < 0) {
    s -= 1;
    resto += 1000000000;
  }
  return (s * 10000000 + resto / 100) * 100;
}

TEST(FicherosWin32, HoraDeModificacionIgualQueEnLinux) {
  CarpetaTemporal t;
  fs::path p = t / "f";
  prueba::escribe(p, "abc");
  const std::int64_t casos[] = {0, 99, 1700000000123456789LL, -1500000050LL, 4102444800000000100LL};
  for (std::int64_t ns : casos) {
    prueba::fija_hora_ns(p, ns);
    WIN32_FILE_ATTRIBUTE_DATA fa{};
    ASSERT_TRUE(GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &fa));
    EXPECT_EQ((ticks_de(fa.ftLastWriteTime) - 116444736000000000LL) * 100, como_linux(ns)) << ns;
    EXPECT_EQ(atributos(p).mtime_ns, como_linux(ns)) << ns;
  }
  // Set by Windows itself, read through the formula.
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::int64_t ticks = 133444736001234567LL;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
  EXPECT_EQ(atributos(p).mtime_ns, 1700000000123456700LL);
  EXPECT_EQ(atributos_fichero(p)->mtime_ns, 1700000000123456700LL);
}

}  // namespace
}  // namespace tvh
