// The controller's window on the real Win32 backend at the screen's DPI: the
// whole canvas scales by one factor, and every label fits its button. CI runs it
// at 96 DPI and, as a player's 150 % laptop has it, at 144 (tools/compila_windows.sh).
#include <windows.h>
#include <oleacc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "platform/servicios.h"
#include "platform/texto_win32.h"
#include "tests/ui/lanzador_fixture.h"

namespace tvh {

// Test-only doors, defined in ventana_win32.cc.
void* win32_hwnd(Ventana& v);
std::string win32_item(Ventana& v, IdItem id, const std::string& que);

namespace prueba {
namespace {

RECT caja(Ventana& v, IdItem id) {
  std::istringstream s(win32_item(v, id, "caja"));
  RECT r{};
  s >> r.left >> r.top >> r.right >> r.bottom;
  return r;
}

bool dentro(const RECT& a, const RECT& b) {
  return a.left >= b.left && a.top >= b.top && a.right <= b.right && a.bottom <= b.bottom;
}

std::string en_texto(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

class EscalaWin32 : public LanzadorPrueba {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    if (d == nullptr || *d == '\0') GTEST_SKIP() << "sin pantalla (CTest lo ejecuta dentro de Xvfb)";
    // As the launcher's manifest declares it.
    declara_dpi();
    HDC pantalla = GetDC(nullptr);
    dpi = GetDeviceCaps(pantalla, LOGPIXELSY);
    ReleaseDC(nullptr, pantalla);
    ventana = crea_ventana();
  }
  int dpi = 96;
  std::unique_ptr<Ventana> ventana;
};

TEST_F(EscalaWin32, UnaEscalaParaTodoYCadaTextoEnSuBoton) {
  Lanzador x(*ventana, args_cli({"--manifest", "http://127.0.0.1:9/m.json"}), ent);
  std::printf("[ INFO     ] %d DPI\n", dpi);
  const Lanzador::Vista& vista = x.vista();
  RECT cliente{};
  GetClientRect(static_cast<HWND>(win32_hwnd(*ventana)), &cliente);
  // The canvas's scale: the screen's DPI over 96 where the window fits (it does on
  // this 1920 x 1080 screen up to 150 %).
  const double e = dpi / 96.0;
  EXPECT_EQ(cliente.right, static_cast<LONG>(std::lround(1000 * e)));
  EXPECT_EQ(cliente.bottom, static_cast<LONG>(std::lround(620 * e)));
  // The picture and the buttons scale with the fonts.
  EXPECT_EQ(caja(*ventana, vista.b_jugar->fondo()).right - caja(*ventana, vista.b_jugar->fondo()).left,
            std::lround(964 * e) - std::lround(740 * e));
  for (const char* etiqueta : {"JUGAR", "INSTALAR", "ACTUALIZAR", "CONTINUAR"}) {
    vista.b_jugar->pon_texto(etiqueta);
    const RECT t = caja(*ventana, vista.b_jugar->texto()), b = caja(*ventana, vista.b_jugar->fondo());
    EXPECT_TRUE(dentro(t, b)) << etiqueta << ": " << en_texto(t) << " in " << en_texto(b);
  }
  for (const Boton* b : {vista.b_carpeta.get(), vista.b_reparar.get(), vista.b_pausa.get()}) {
    const RECT t = caja(*ventana, b->texto()), f = caja(*ventana, b->fondo());
    EXPECT_TRUE(dentro(t, f)) << win32_item(*ventana, b->texto(), "texto") << ": " << en_texto(t) << " in " << en_texto(f);
  }
  // The status line ends before the main button, however long its text.
  Pantalla larga = x.sesion().pantalla();
  larga.estado.texto = "Hay que reparar 123456 archivo(s), 123,4 GB y otras muchas cosas que no caben en una linea";
  x.dibuja(larga);
  EXPECT_LT(caja(*ventana, vista.t_estado).right, caja(*ventana, vista.b_jugar->fondo()).left);

  // A screen reader finds the main button where it is drawn at this scale (its
  // magnifier and its pointer go there).
  const HWND h = static_cast<HWND>(win32_hwnd(*ventana));
  IAccessible* a = nullptr;
  ASSERT_EQ(AccessibleObjectFromWindow(h, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                       reinterpret_cast<void**>(&a)),
            S_OK);
  POINT o{0, 0};
  ClientToScreen(h, &o);
  const RECT b = caja(*ventana, vista.b_jugar->fondo());
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(a->accHitTest(o.x + (b.left + b.right) / 2, o.y + (b.top + b.bottom) / 2, &r), S_OK);
  ASSERT_EQ(r.vt, VT_I4);
  long x0 = 0, y0 = 0, w = 0, hh = 0;
  EXPECT_EQ(a->accLocation(&x0, &y0, &w, &hh, r), S_OK);
  EXPECT_EQ(x0, o.x + std::lround(740 * e));
  EXPECT_EQ(y0, o.y + std::lround(466 * e));
  EXPECT_EQ(x0 + w, o.x + std::lround(964 * e));
  BSTR nombre = nullptr;
  EXPECT_EQ(a->get_accName(r, &nombre), S_OK);
  EXPECT_EQ(nombre != nullptr ? utf8_de_ancho(nombre) : std::string(), larga.principal.texto) << "the screen's";
  if (nombre != nullptr) SysFreeString(nombre);
  a->Release();
}

}  // namespace
}  // namespace prueba
}  // namespace tvh
