// What only Windows can show: open files, paths past MAX_PATH, FILETIME, names
// compared without regard to case.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/md5.h"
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

  // A program that does not share deletion blocks the rename: a refusal, which the
  // caller retries.
  HANDLE ajeno = CreateFileW(destino.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(ajeno, INVALID_HANDLE_VALUE);
  prueba::escribe(t / "otro", "otro");
  EXPECT_THROW(reemplaza(t / "otro", destino), ErrorAcceso);
  CloseHandle(ajeno);
  reemplaza(t / "otro", destino);
  EXPECT_EQ(lee_fichero(destino), "otro");
  // Nothing left beside it once the readers are gone.
  std::vector<fs::path> quedan(fs::directory_iterator(t.ruta()), fs::directory_iterator());
  ASSERT_EQ(quedan.size(), 1u);
  EXPECT_EQ(quedan[0].filename(), "juego.dat");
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
