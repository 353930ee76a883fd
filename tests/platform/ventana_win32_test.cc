// The Win32 window for real: on Windows, or under Wine with an X display (CTest
// gives it its own Xvfb). Pointer input is synthesised by the system (SetCursorPos,
// SendInput), so it passes through the same path as a player's mouse.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/texto_win32.h"
#include "platform/ventana.h"
#include "tests/platform/ventana_contrato.h"
#include "tests/soporte/mensajes_win32.h"
#include "tests/soporte/utiles.h"

namespace tvh {

// Test-only doors, defined in ventana_win32.cc.
void* win32_hwnd(Ventana& v);
// Answers one question about an item as text. The tests ask for `tipo`, `coords`, `letra`,
// `estado`, `relleno`, `texto`, `caja` and `tamano`, and compare the exact strings.
std::string win32_item(Ventana& v, IdItem id, const std::string& que);
// The colour comes back as 0xRRGGBB with red in the high byte, so "#7a5a1e" reads as 0x7a5a1e.
// GDI's own COLORREF has red in the low byte.
std::uint32_t win32_pixel(Ventana& v, int x, int y);
// The last pointer position the window has handled, in client coordinates. An empty value compares
// unequal to any point, so a wait on it simply goes on.
std::optional<std::pair<int, int>> win32_puntero(Ventana& v);

namespace {

using prueba::bajo_wine;
using prueba::CarpetaTemporal;
using prueba::espera;
using prueba::hay_pantalla;

const fs::path FUENTES = TVH_FUENTES;

// Under Wine on an Xvfb without a window manager, hiding or destroying a managed
// window waits 2 s for a manager that never answers. This program's windows are
// left unmanaged (a per-program Wine setting, read when the first window opens).
const bool sin_gestor = [] {
  // This runs while the program's globals are initialised, before any test can open a window,
  // which is what the setting needs. On real Windows the registry is not touched.
  if (!bajo_wine()) return false;
  wchar_t exe[MAX_PATH];
  // `n` is the length without the terminator, so the string below is built from exactly those
  // characters.
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring nombre = fs::path(std::wstring(exe, n)).filename().wstring();
  std::wstring clave = L"Software\\Wine\\AppDefaults\\" + nombre + L"\\X11 Driver";
  // The size is in bytes and, for REG_SZ, includes the terminator: "N" plus its null is two
  // wchar_t.
  return RegSetKeyValueW(HKEY_CURRENT_USER, clave.c_str(), L"Managed", REG_SZ, L"N", 2 * sizeof(wchar_t)) ==
         ERROR_SUCCESS;
}();

// A 2 x 2 RGBA PNG: red, transparent / half-transparent white, blue.
std::string png_2x2() {
  // The CRC-32 that PNG asks for, one bit at a time and without a table, as the data is a few
  // bytes long.
  auto crc = [](const std::string& s) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : s) {
      c ^= b;
      // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 255), static_cast<char>(v >> 8 & 255),
                       static_cast<char>(v & 255)};
  };
  // The length counts the data alone, while the CRC covers the type and the data.
  auto trozo = [&](const std::string& tipo, const std::string& datos) {
    return be32(static_cast<std::uint32_t>(datos.size())) + tipo + datos + be32(crc(tipo + datos));
  };
  // The explicit lengths keep the zero bytes, which would otherwise end the literals. Each row is
  // a filter byte of 0 and two pixels of four bytes, so the whole is 18 bytes.
  const std::string crudo = std::string("\0", 1) + std::string("\xff\x00\x00\xff\x00\x00\x00\x00", 8) +
                            std::string("\0", 1) + std::string("\xff\xff\xff\x80\x00\x00\xff\xff", 8);
  // Adler-32 over the uncompressed bytes, which closes the zlib stream.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : crudo) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // One stored block, so no compressor is needed. Its length is written low byte first, then its
  // complement: 18 gives 18, 0 and then 237, 255. The high bytes are fixed, so `crudo` must stay
  // below 256 bytes.
  std::string zlib = std::string("\x78\x01\x01", 3) + std::string{static_cast<char>(crudo.size()), 0} +
                     std::string{static_cast<char>(~crudo.size() & 255), static_cast<char>(0xff)} + crudo +
                     be32(b << 16 | a);
  std::string ihdr = be32(2) + be32(2) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + trozo("IHDR", ihdr) + trozo("IDAT", zlib) + trozo("IEND", "");
}

// Shown at (40, 40), in front, where the pointer reaches it.
void muestra(Ventana& v) {
  v.geometria("400x300+40+40");
  HWND h = static_cast<HWND>(win32_hwnd(v));
  ShowWindow(h, SW_SHOW);
  SetForegroundWindow(h);
  UpdateWindow(h);
  EXPECT_TRUE(espera([&] { return IsWindowVisible(h) != FALSE; }));
}

// The pointer to a point of the client area, as a mouse would move it; returns
// once the window has handled it (moves not yet handled are merged by the system).
void lleva_a(Ventana& v, int x, int y) {
  POINT p{x, y};
  ClientToScreen(static_cast<HWND>(win32_hwnd(v)), &p);
  SetCursorPos(p.x, p.y);
  EXPECT_TRUE(espera([&] { return win32_puntero(v) == std::pair(x, y); })) << "pointer at " << x << "," << y;
}

void aprieta_boton(HWND h) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  SendInput(1, &in, sizeof in);
  EXPECT_TRUE(espera([&] { return GetCapture() == h; }));
}

void suelta_boton() {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(1, &in, sizeof in);
  EXPECT_TRUE(espera([&] { return GetCapture() == nullptr; }));
}

class VentanaWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hay_pantalla()) GTEST_SKIP() << "sin DISPLAY: bajo Wine se prueba con xvfb-run";
    v = crea_ventana();
    v->lienzo(400, 300, "#0b090d");
    h = static_cast<HWND>(win32_hwnd(*v));
  }
  std::string item(IdItem id, const std::string& que) { return win32_item(*v, id, que); }
  std::uint32_t pixel(int x, int y) { return win32_pixel(*v, x, y); }
  void muestra_ventana() { muestra(*v); }
  void lleva(int x, int y) { lleva_a(*v, x, y); }
  void aprieta() { aprieta_boton(h); }
  void suelta() { suelta_boton(); }
  std::unique_ptr<Ventana> v;
  HWND h = nullptr;
};

TEST_F(VentanaWin32, AreaClienteExactaYMarcoFijo) {
  v->lienzo(1000, 620, "#0b090d");
  v->color_fondo("#0b090d");
  v->tamano_fijo();
  // The size is that of the client area, but the position is that of the outer frame. That is why
  // the one is checked with GetClientRect and the other with GetWindowRect.
  v->geometria("1000x620+17+23");
  RECT c, w;
  GetClientRect(h, &c);
  GetWindowRect(h, &w);
  EXPECT_EQ(c.right, 1000);
  EXPECT_EQ(c.bottom, 620);
  EXPECT_EQ(w.left, 17);
  EXPECT_EQ(w.top, 23);
  LONG_PTR estilo = GetWindowLongPtrW(h, GWL_STYLE);
  EXPECT_EQ(estilo & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  EXPECT_NE(estilo & WS_MINIMIZEBOX, 0);
  auto [ancho, alto] = v->pantalla();
  EXPECT_EQ(ancho, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(alto, GetSystemMetrics(SM_CYSCREEN));
  // The titles cover accents, a character outside the 16-bit range (two wchar_t in Windows) and no
  // text at all.
  for (const std::string t : {"TORVENHOLD Launcher", "ñandú «¿sí?» & 🏰", ""}) {
    v->titulo(t);
    wchar_t b[256];
    GetWindowTextW(h, b, 256);
    EXPECT_EQ(utf8_de_ancho(b), t);
  }
}

TEST_F(VentanaWin32, ElementosPintadosYOcultos) {
  IdItem r = v->rectangulo(34, 80, 302, 102, "#120f0b", "#7a5a1e", 1);
  IdItem b = v->rectangulo(36, 82, 36, 100, "#d9b45a", "", 0);
  v->linea(30, 30, 370, 30, "#7a5a1e");
  IdItem t = v->texto(36, 150, "Cargando & más", Ancla::w, "#e9e1cf", {"Palatino Linotype", 14, true});
  IdItem ne = v->texto(384, 14, "Lanzador v1.1.2", Ancla::ne, "#8d8778", {"Palatino Linotype", 9, false});
  // What the items hold is the contract's; here, what the window paints.
  EXPECT_EQ(item(ne, "letra"), "Palatino Linotype 9");
  EXPECT_EQ(item(t, "letra"), "Palatino Linotype 14 bold");

  EXPECT_EQ(pixel(34, 90), 0x7a5a1eu) << "outline";
  EXPECT_EQ(pixel(200, 90), 0x120f0bu) << "fill";
  EXPECT_EQ(pixel(36, 90), 0xd9b45au) << "a bar of no width still shows one pixel";
  EXPECT_EQ(pixel(37, 90), 0x120f0bu);
  EXPECT_EQ(pixel(200, 30), 0x7a5a1eu) << "line";
  EXPECT_EQ(pixel(200, 200), 0x0b090du) << "canvas";

  v->mueve(b, 36, 82, 168, 100);
  EXPECT_EQ(pixel(160, 90), 0xd9b45au);
  v->mueve(t, 40, 152, 0, 0);  // a text has one point
  v->cambia_relleno(b, "#f3d98b");
  v->cambia_contorno(r, "#d9b45a");
  EXPECT_EQ(pixel(160, 90), 0xf3d98bu);
  EXPECT_EQ(pixel(34, 90), 0xd9b45au);
  v->muestra(b, false);
  EXPECT_EQ(pixel(160, 90), 0x120f0bu) << "hidden items are not drawn";
  v->muestra(b, true);
  EXPECT_EQ(pixel(160, 90), 0xf3d98bu);

  // Texts: drawn in their colour inside their anchored box.
  auto caja = [&](IdItem id) {
    RECT c{};
    std::sscanf(item(id, "caja").c_str(), "%ld %ld %ld %ld", &c.left, &c.top, &c.right, &c.bottom);
    return c;
  };
  auto tiene_color = [&](RECT c, std::uint32_t color) {
    for (int y = c.top; y < c.bottom; ++y)
      for (int x = c.left; x < c.right; ++x)
        if (pixel(x, y) == color) return true;
    return false;
  };
  RECT cn = caja(ne);
  EXPECT_NEAR(cn.right - 2, 384, 1) << "ne: the right edge at x";
  EXPECT_NEAR(cn.top + 1, 14, 1);
  RECT ct = caja(t);
  EXPECT_NEAR((ct.top + ct.bottom) / 2.0, 152, 2) << "w: centred on y";
  EXPECT_GT(ct.bottom - ct.top, 14 * 96 / 72) << "points become pixels";
  v->cambia_relleno(t, "#d0604a");
  EXPECT_TRUE(tiene_color(ct, 0xd0604a));
  v->cambia_texto(t, "línea\nsegunda");
  EXPECT_GT(caja(t).bottom - caja(t).top, ct.bottom - ct.top) << "two lines";
  v->muestra(t, false);
  EXPECT_FALSE(tiene_color(caja(t), 0xd0604a));
}

TEST_F(VentanaWin32, DestruirCierraLaVentanaDelSistema) {
  // The callback only runs inside `bucle`, which must come back once the window is gone; otherwise
  // the test would never end.
  v->despues(20, [&] { v->destruye(); });
  v->bucle();
  EXPECT_FALSE(v->existe());
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(VentanaWin32, SucesosDelPunteroComoTk) {
  IdItem r = v->rectangulo(50, 50, 150, 150, "#d9b45a", "", 0);
  IdItem hueco = v->rectangulo(200, 50, 300, 150, "", "#7a5a1e", 1);
  IdItem tapa = v->texto(100, 140, "tapa", Ancla::centro, "#ffffff", {"Palatino Linotype", 10, false});
  std::string log;
  for (auto [id, n] : {std::pair{r, "r"}, std::pair{hueco, "h"}, std::pair{tapa, "t"}}) {
    std::string nombre = n;
    v->enlaza(id, Suceso::entra, [&, nombre] { log += nombre + "+ "; });
    v->enlaza(id, Suceso::sale, [&, nombre] { log += nombre + "- "; });
    v->enlaza(id, Suceso::suelta, [&, nombre] { log += nombre + "^ "; });
  }
  muestra_ventana();
  ASSERT_TRUE(espera([&] { return IsWindowVisible(h); }));

  // Entering, clicking, leaving, hidden items and new bindings are the contract's;
  // here, which item a point belongs to and Tk's rules for a pressed button.
  lleva(100, 100);
  EXPECT_EQ(log, "r+ ");
  lleva(100, 140);
  EXPECT_EQ(log, "r+ r- t+ ") << "the topmost item, a text by its extent";
  lleva(330, 250);
  EXPECT_EQ(log, "r+ r- t+ t- ");

  // The inside of a rectangle without fill is not part of it; its outline is.
  log.clear();
  lleva(250, 100);
  EXPECT_EQ(log, "");
  lleva(200, 100);
  EXPECT_EQ(log, "h+ ");
  lleva(250, 100);
  EXPECT_EQ(log, "h+ h- ");

  // Shown again under a still pointer: entered at once, as Tk does.
  log.clear();
  v->muestra(r, false);
  lleva(100, 100);
  v->muestra(r, true);
  EXPECT_TRUE(espera([&] { return log == "r+ "; })) << log;

  // Pressed on the item and released off it: as Tk, the pressed item gets the
  // release and a second leave; no other item is entered while the button is down.
  aprieta();
  lleva(200, 100);
  EXPECT_EQ(log, "r+ r- ");
  suelta();
  EXPECT_EQ(log, "r+ r- r^ r- h+ ");
  lleva(330, 250);
  EXPECT_EQ(log, "r+ r- r^ r- h+ h- ");

  // The cursor the system shows follows `cursor` at once.
  lleva(100, 100);
  v->cursor("hand2");
  EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_HAND));
  v->cursor("");
  EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_ARROW));
}

TEST_F(VentanaWin32, PngConAlfaYFondoIncrustado) {
  CarpetaTemporal tmp;
  prueba::escribe(tmp.ruta() / ruta_de_utf8("puntos ñ.png"), png_2x2());
  // A green ground under the image, so that transparent and half-transparent pixels give colours
  // that can be told apart.
  v->rectangulo(0, 0, 50, 50, "#00ff00", "", 0);
  IdItem id = v->imagen(10, 10, tmp.ruta() / ruta_de_utf8("puntos ñ.png"));
  EXPECT_EQ(item(id, "tipo"), "image");
  EXPECT_EQ(item(id, "tamano"), "2x2");
  EXPECT_EQ(pixel(10, 10), 0xff0000u);
  EXPECT_EQ(pixel(11, 10), 0x00ff00u) << "transparent";
  // White with alpha 128 over green: red becomes 255 * 128 / 255 = 128, while green is 255 in both
  // and stays so. The tolerance of 2 allows for rounding.
  std::uint32_t medio = pixel(10, 11);
  EXPECT_NEAR(static_cast<int>(medio >> 16), 128, 2) << std::hex << medio;
  EXPECT_EQ(medio >> 8 & 255, 255u);
  EXPECT_EQ(pixel(11, 11), 0x0000ffu);
  // The first point past the image, which must not be stretched beyond its 2 x 2 pixels.
  EXPECT_EQ(pixel(12, 12), 0x00ff00u);

  // The file beside the executable, or the copy inside it when that is gone.
  for (const fs::path& p : {FUENTES / "assets" / "fondo.png", tmp / "fondo.png"}) {
    SCOPED_TRACE(p.string());
    IdItem f = v->imagen(0, 0, p);
    EXPECT_EQ(item(f, "tamano"), "1000x620");
    EXPECT_EQ(item(f, "coords"), "0.0 0.0");
  }
  // Caught by hand rather than with EXPECT_THROW because the message is checked too: it must name
  // the file, with its accent intact.
  try {
    v->imagen(0, 0, tmp.ruta() / ruta_de_utf8("no está.png"));
    ADD_FAILURE() << "no lanzó";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no está.png"), std::string::npos) << e.what();
  }
  prueba::escribe(tmp / "falso.png", "no es un png");
  EXPECT_THROW(v->imagen(0, 0, tmp / "falso.png"), Error);
}

TEST_F(VentanaWin32, IconoDelFicheroOIncrustado) {
  CarpetaTemporal tmp;
  for (const fs::path& p : {FUENTES / "assets" / "icono.ico", tmp / "icono.ico"}) {
    SCOPED_TRACE(p.string());
    v->icono(p);
    for (auto [tipo, lado] : {std::pair{ICON_BIG, GetSystemMetrics(SM_CXICON)},
                              std::pair{ICON_SMALL, GetSystemMetrics(SM_CXSMICON)}}) {
      // The icon still belongs to the window and is not destroyed here.
      auto i = reinterpret_cast<HICON>(SendMessageW(h, WM_GETICON, static_cast<WPARAM>(tipo), 0));
      ASSERT_NE(i, nullptr);
      // GetIconInfo makes new bitmaps for the caller, which is why both are deleted below.
      ICONINFO info{};
      ASSERT_TRUE(GetIconInfo(i, &info));
      BITMAP bm{};
      // Measured on the mask because each icon has one, while the colour bitmap can be missing.
      // Only the width is compared: without a colour bitmap the mask has double height.
      GetObjectW(info.hbmMask, sizeof bm, &bm);
      EXPECT_EQ(bm.bmWidth, lado);
      if (info.hbmColor) DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
    }
  }
  // Built from lists of bytes where the data has zeros, so that these are kept and do not end the
  // string.
  const std::vector<std::pair<std::string, std::string>> malos = {
      {"vacío", ""},
      {"texto", "hola, no soy un icono"},
      {"sin entradas", std::string{0, 0, 1, 0, 0, 0}},
      {"fuera de rango", std::string{0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0, 0, 1, 0, 0, 127, 0, 0, 0}},
  };
  for (const auto& [nombre, datos] : malos) {
    SCOPED_TRACE(nombre);
    fs::path f = tmp.ruta() / ruta_de_utf8(nombre + ".ico");
    prueba::escribe(f, datos);
    EXPECT_THROW(v->icono(f), Error);
  }
  EXPECT_THROW(v->icono(tmp / "no existe.ico"), Error);
}

// The dialog of the calling thread titled `titulo`, once it shows.
HWND dialogo(const std::wstring& titulo) {
  struct Busca {
    std::wstring titulo;
    HWND h = nullptr;
  } b{titulo};
  // The callback cannot capture anything, so `b` travels through the LPARAM. Returning FALSE stops
  // at the first match.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM l) -> BOOL {
        auto* busca = reinterpret_cast<Busca*>(l);
        wchar_t t[256];
        GetWindowTextW(w, t, 256);
        if (IsWindowVisible(w) && busca->titulo == t) {
          busca->h = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&b));
  return b.h;
}

// A name typed into the name box lands inside the initial folder, which proves the
// dialog opened there (whole paths and cancelling are the contract's).
TEST_F(VentanaWin32, EligeCarpetaAbreEnLaInicial) {
  CarpetaTemporal tmp;
  const std::string titulo = "Elige la carpeta del juego";
  const fs::path inicial = tmp.ruta() / ruta_de_utf8("Juegos [1] ñ");
  const fs::path nueva = inicial / ruta_de_utf8("Torvenhold nuevo");
  fs::create_directories(inicial);
  muestra_ventana();
  for (const std::wstring& escrito : {nueva.filename().wstring()}) {
    SCOPED_TRACE(utf8_de_ancho(escrito));
    bool visto = false;
    int intentos = 0;
    std::function<void()> mira = [&] {
      HWND d = dialogo(ancho_de_utf8(titulo));
      if (d == nullptr) {
        if (++intentos < 250) v->despues(20, mira);
        return;
      }
      visto = true;
      HWND caja = nullptr;  // the name box: the dialog's visible edit control
      EnumChildWindows(
          d,
          [](HWND w, LPARAM l) -> BOOL {
            wchar_t clase[32];
            GetClassNameW(w, clase, 32);
            if (!IsWindowVisible(w) || lstrcmpiW(clase, L"Edit") != 0) return TRUE;
            *reinterpret_cast<HWND*>(l) = w;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&caja));
      ASSERT_NE(caja, nullptr);
      SetWindowTextW(caja, escrito.c_str());
      PostMessageW(d, WM_COMMAND, IDOK, 0);
      v->despues(3000, [d] {
        if (!IsWindow(d)) return;
        ADD_FAILURE() << "the dialog refused the new folder";
        PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
      });
    };
    v->despues(20, mira);
    EXPECT_EQ(v->elige_carpeta(titulo, utf8_de_ruta(inicial)), utf8_de_ruta(nueva));
    EXPECT_TRUE(visto);
  }
}

}  // namespace

bool prueba::hay_pantalla_para_ventanas() { return hay_pantalla(); }

// Leaves the window shown and with the focus, which SetFocus can only give to a window of the
// calling thread.
void prueba::prepara_teclado(Ventana& v) {
  HWND h = static_cast<HWND>(win32_hwnd(v));
  ShowWindow(h, SW_SHOW);
  SetForegroundWindow(h);
  SetFocus(h);
}

// Posted as the system would deliver them; Shift is held in this thread's key
// state, which is what the window reads.
void prueba::manda_tecla(Ventana& v, Tecla t) {
  HWND h = static_cast<HWND>(win32_hwnd(v));
  // Indexed by the value of `t`, so the order must follow that of `Tecla`. Tab appears twice
  // because going back is the same key with Shift held.
  const WPARAM vk[] = {VK_TAB, VK_TAB, VK_RETURN, VK_SPACE};
  BYTE estado[256];
  GetKeyboardState(estado);
  const BYTE antes = estado[VK_SHIFT];
  // The high bit of a key's byte means that it is down. The other 255 bytes go back as they were
  // read.
  estado[VK_SHIFT] = t == Tecla::tab_atras ? 0x80 : 0;
  SetKeyboardState(estado);
  // Sent and not posted: the window handles the key before this returns, while Shift is still set.
  // A posted message would be read after Shift is restored below.
  SendMessageW(h, WM_KEYDOWN, vk[static_cast<int>(t)], 1);
  estado[VK_SHIFT] = antes;
  SetKeyboardState(estado);
}

// Bit 30 of the key message: the key was already down.
void prueba::repite_tecla(Ventana& v, Tecla t) {
  HWND h = static_cast<HWND>(win32_hwnd(v));
  const WPARAM vk[] = {VK_TAB, VK_TAB, VK_RETURN, VK_SPACE};
  SendMessageW(h, WM_KEYDOWN, vk[static_cast<int>(t)], static_cast<LPARAM>(1 | (1u << 30)));
}

// Goes to whatever has this thread's focus, which during a question is a control of the dialog and
// not the window given. It is posted so that the dialog's own loop reads it and treats it as
// Escape; without a focus nothing is sent.
void prueba::escape_en_la_pregunta(Ventana&) {
  HWND foco = GetFocus();
  if (foco != nullptr) PostMessageW(foco, WM_KEYDOWN, VK_ESCAPE, 1);
}

// As the keyboard would: down and up on the control with the focus, which the
// message box's own loop turns into its default button's command.
void prueba::intro_en_la_pregunta(Ventana&) {
  HWND foco = GetFocus();
  if (foco == nullptr) return;
  PostMessageW(foco, WM_KEYDOWN, VK_RETURN, 1);
  PostMessageW(foco, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(1 | (3u << 30)));
}

std::string prueba::propiedad(Ventana& v, IdItem id, const std::string& que) { return win32_item(v, id, que); }

std::string prueba::cursor_del_lienzo(Ventana& v) { return win32_item(v, 0, "cursor"); }

void prueba::prepara_puntero(Ventana& v) { muestra(v); }

void prueba::lleva_puntero(Ventana& v, int x, int y) { lleva_a(v, x, y); }

void prueba::clic(Ventana& v) {
  aprieta_boton(static_cast<HWND>(win32_hwnd(v)));
  suelta_boton();
}

void prueba::cierra_como_el_sistema(Ventana& v) { PostMessageW(static_cast<HWND>(win32_hwnd(v)), WM_CLOSE, 0, 0); }

bool prueba::minimizada(Ventana& v) { return IsIconic(static_cast<HWND>(win32_hwnd(v))) != FALSE; }

std::optional<prueba::DialogoAbierto> prueba::dialogo_abierto(Ventana& v, const std::string& titulo) {
  HWND d = dialogo(ancho_de_utf8(titulo));
  if (d == nullptr) return std::nullopt;
  DialogoAbierto a;
  a.de_la_ventana = GetWindow(d, GW_OWNER) == static_cast<HWND>(win32_hwnd(v));
  wchar_t t[512] = {};
  GetDlgItemTextW(d, 0xffff, t, 512);  // the message box's text control
  a.texto = utf8_de_ancho(t);
  return a;
}

void prueba::contesta_pregunta(Ventana&, const std::string& titulo, bool si) {
  PostMessageW(dialogo(ancho_de_utf8(titulo)), WM_COMMAND, static_cast<WPARAM>(si ? IDYES : IDNO), 0);
}

// The name box: the dialog's visible edit control.
void prueba::contesta_carpeta(Ventana& v, const std::string& titulo, const std::optional<std::string>& carpeta) {
  HWND d = dialogo(ancho_de_utf8(titulo));
  if (!carpeta) {
    PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
    return;
  }
  HWND caja = nullptr;
  EnumChildWindows(
      d,
      [](HWND w, LPARAM l) -> BOOL {
        wchar_t clase[32];
        GetClassNameW(w, clase, 32);
        if (!IsWindowVisible(w) || lstrcmpiW(clase, L"Edit") != 0) return TRUE;
        *reinterpret_cast<HWND*>(l) = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&caja));
  ASSERT_NE(caja, nullptr);
  SetWindowTextW(caja, ancho_de_utf8(*carpeta).c_str());
  PostMessageW(d, WM_COMMAND, IDOK, 0);
  v.despues(3000, [d] {
    if (!IsWindow(d)) return;
    ADD_FAILURE() << "the dialog refused the folder";
    PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
  });
}

}  // namespace tvh
