// What the Win32 window shows beside its canvas: the taskbar button's progress,
// the flash that asks for the player, coming to the front, and what screen readers
// read through Microsoft Active Accessibility. The reader's side is the real one
// (AccessibleObjectFromWindow, WinEvent hooks), in this process; the taskbar and
// the flash, which Wine does not show, go to recording stand-ins.
#include <windows.h>
#include <oleacc.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/texto_win32.h"
#include "platform/ventana.h"
#include "tests/soporte/mensajes_win32.h"

namespace tvh {

// Test-only doors, defined in ventana_win32.cc.
void* win32_hwnd(Ventana& v);
// The factory returns an ITaskbarList3 pointer as void*, with one reference already added for the
// window to give back.
void win32_usa_barra_de_tareas(Ventana& v, std::function<void*()> crea);
void win32_usa_destello(Ventana& v, std::function<void(unsigned long)> f);

namespace {

using prueba::bajo_wine;
using prueba::espera;
using prueba::hay_pantalla;

// The taskbar's object as the window uses it, recording what it is told.
class BarraGrabada final : public ITaskbarList3 {
 public:
  // Calls in the order they came, as short texts such as "HrInit" or "valor 250/1000". Tests clear
  // it between phases, so each comparison covers one phase.
  std::vector<std::string> llamadas;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** p) override {
    // The four interfaces form a single inheritance chain, so one pointer serves them all. Any
    // other request gets a null pointer and E_NOINTERFACE, as COM requires.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITaskbarList) || IsEqualIID(iid, IID_ITaskbarList2) ||
        IsEqualIID(iid, IID_ITaskbarList3)) {
      *p = static_cast<ITaskbarList3*>(this);
      AddRef();
      return S_OK;
    }
    *p = nullptr;
    return E_NOINTERFACE;
  }
  // Counting never deletes, because the object lives on the test's stack. The count starts at 0
  // instead of the usual 1, so a final 0 means that each reference taken was also released.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++cuenta); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--cuenta); }
  HRESULT STDMETHODCALLTYPE HrInit() override { return anota("HrInit"); }
  // The calls that return S_OK directly leave no entry in llamadas, so they would not show up in a
  // test's comparison.
  HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, WINBOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetProgressValue(HWND h, ULONGLONG hecho, ULONGLONG total) override {
    return anota("valor " + std::to_string(hecho) + "/" + std::to_string(total), h);
  }
  // The flag becomes a word so that a failed comparison is readable. A flag outside these four, or
  // a combination of them, is recorded as "otro".
  HRESULT STDMETHODCALLTYPE SetProgressState(HWND h, TBPFLAG e) override {
    const char* n = e == TBPF_NOPROGRESS ? "ninguno"
                    : e == TBPF_NORMAL   ? "normal"
                    : e == TBPF_PAUSED   ? "pausa"
                    : e == TBPF_ERROR    ? "error"
                                         : "otro";
    return anota(std::string("estado ") + n, h);
  }
  HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return S_OK; }

  // The one window whose progress may be set. The test must assign it before the first message,
  // because a call with another handle is refused and leaves no entry.
  HWND ventana = nullptr;
  int cuenta = 0;

 private:
  // A null h skips the window check, which lets HrInit, a call without a window, be recorded like
  // the rest.
  HRESULT anota(const std::string& que, HWND h = nullptr) {
    if (h != nullptr && h != ventana) return E_INVALIDARG;
    llamadas.push_back(que);
    return S_OK;
  }
};

class VentanaWin32Sistema : public ::testing::Test {
 protected:
  // A skip here leaves v and otra null and the test body does not run. TearDown must therefore
  // cope with both being null.
  void SetUp() override {
    if (!hay_pantalla()) GTEST_SKIP() << "sin DISPLAY: bajo Wine se prueba con xvfb-run";
    v = crea_ventana();
    v->lienzo(400, 300, "#0b090d");
    h = static_cast<HWND>(win32_hwnd(*v));
    v->geometria("400x300+40+40");
    ShowWindow(h, SW_SHOW);
    UpdateWindow(h);
  }
  // A test may already have reset v, and resetting it again does nothing. The second window is
  // destroyed here because DestroyWindow works only from the thread that created the window.
  void TearDown() override {
    v.reset();
    if (otra != nullptr) DestroyWindow(otra);
  }
  // Another program's window, in front of ours.
  void otra_delante() {
    // Created on first use and then kept, so later calls only bring the same window forward.
    if (otra == nullptr) {
      otra = CreateWindowExW(0, L"STATIC", L"otra", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 500, 40, 200, 100, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    SetForegroundWindow(otra);
    ASSERT_TRUE(espera([&] { return GetForegroundWindow() == otra; })) << "the other window in front";
  }
  std::unique_ptr<Ventana> v;
  HWND h = nullptr;
  HWND otra = nullptr;
};

TEST_F(VentanaWin32Sistema, LaBarraDeTareasSigueAlTrabajoEnCuantoHayBoton) {
  BarraGrabada barra;
  barra.ventana = h;
  int creadas = 0;
  // The lambda holds barra and creadas by reference, and both are locals of this test. The window
  // must be gone before they are, since the fixture's v would otherwise outlive them.
  win32_usa_barra_de_tareas(*v, [&]() -> void* {
    ++creadas;
    barra.AddRef();
    return static_cast<ITaskbarList3*>(&barra);
  });
  // Explorer has not said the button exists: nothing may be set yet.
  v->progreso_tarea(EstadoTarea::normal, 0.25);
  // The 0.25 is remembered by the window without creating the taskbar object. The message below is
  // what brings it out.
  EXPECT_EQ(creadas, 0);
  const UINT creado = RegisterWindowMessageW(L"TaskbarButtonCreated");
  // Sent to a window of the same thread, the message is handled before SendMessageW returns, so
  // the checks need no wait.
  SendMessageW(h, creado, 0, 0);
  EXPECT_EQ(creadas, 1);
  // Fractions are passed on in thousandths, so 0.25 becomes 250 of 1000. The value goes before the
  // state.
  EXPECT_EQ(barra.llamadas, (std::vector<std::string>{"HrInit", "valor 250/1000", "estado normal"}))
      << "what was asked before, once the button is there";
  barra.llamadas.clear();
  v->progreso_tarea(EstadoTarea::normal, 0.5);
  v->progreso_tarea(EstadoTarea::en_pausa, 0.5);
  v->progreso_tarea(EstadoTarea::error, 0.75);
  // Beyond the end of the range: 1.5 is held at 1000/1000, not sent as 1500.
  v->progreso_tarea(EstadoTarea::normal, 1.5);
  // Taking the progress away sends a state alone, with no value before it.
  v->progreso_tarea(EstadoTarea::ninguno, 1);
  EXPECT_EQ(barra.llamadas, (std::vector<std::string>{"valor 500/1000", "estado normal", "valor 500/1000",
                                                      "estado pausa", "valor 750/1000", "estado error",
                                                      "valor 1000/1000", "estado normal", "estado ninguno"}));
  // Explorer started again: a new button, shown the work again.
  barra.llamadas.clear();
  v->progreso_tarea(EstadoTarea::en_pausa, 0.1);
  // Drops the entries made by the direct call above, so what is compared next comes only from the
  // message.
  barra.llamadas.clear();
  SendMessageW(h, creado, 0, 0);
  // The second message makes the window ask the factory for a new object and initialise it again,
  // not reuse the first.
  EXPECT_EQ(creadas, 2);
  EXPECT_EQ(barra.llamadas, (std::vector<std::string>{"HrInit", "valor 100/1000", "estado pausa"}));
  v->destruye();
  v->progreso_tarea(EstadoTarea::normal, 0.2);  // harmless once gone
  v.reset();
  // Two creations added two references through the factory. Zero proves that the first object was
  // released when replaced and the second by the end of the window.
  EXPECT_EQ(barra.cuenta, 0) << "every reference given back";

  // The system's own object, whatever this system makes of it, does no harm.
  v = crea_ventana();
  h = static_cast<HWND>(win32_hwnd(*v));
  v->progreso_tarea(EstadoTarea::normal, 0.3);
  SendMessageW(h, creado, 0, 0);
  v->progreso_tarea(EstadoTarea::error, 0.3);
  v->progreso_tarea(EstadoTarea::ninguno, 0);
}

TEST_F(VentanaWin32Sistema, PideAtencionSoloSiNoEstaDelante) {
  std::vector<unsigned long> destellos;
  win32_usa_destello(*v, [&](unsigned long banderas) { destellos.push_back(banderas); });
  SetForegroundWindow(h);
  ASSERT_TRUE(espera([&] { return GetForegroundWindow() == h; }));
  v->pide_atencion();
  EXPECT_TRUE(destellos.empty()) << "in front, the player sees it already";
  otra_delante();
  v->pide_atencion();
  ASSERT_EQ(destellos.size(), 1u);
  // FLASHW_TIMERNOFG keeps the flash going until the window comes to the foreground, and
  // FLASHW_ALL covers caption and taskbar button.
  EXPECT_EQ(destellos[0], static_cast<unsigned long>(FLASHW_ALL | FLASHW_TIMERNOFG)) << "until brought up";
}

TEST_F(VentanaWin32Sistema, AlFrenteRestauraLaVentanaMinimizada) {
  // Puts another window in the foreground first, so that al_frente has to both restore ours and
  // take the front back.
  otra_delante();
  v->minimiza();
  ASSERT_TRUE(espera([&] { return IsIconic(h) != FALSE; }));
  v->al_frente();
  EXPECT_TRUE(espera([&] { return IsIconic(h) == FALSE && IsWindowVisible(h) != FALSE; })) << "restored";
  EXPECT_TRUE(espera([&] { return GetForegroundWindow() == h; })) << "in front";
  RECT c;
  GetClientRect(h, &c);
  // A client rectangle starts at 0, so its right edge is the width: the 400 given to lienzo in
  // SetUp.
  EXPECT_EQ(c.right, 400) << "at its own size";
  // Already in front: nothing changes.
  v->al_frente();
  EXPECT_EQ(GetForegroundWindow(), h);
}

// What a reader gets for the window: the elements the window was given, with their
// names, roles, states, value, place and focus, read back through the same calls
// Narrator and NVDA make.
class Lector {
 public:
  // On failure a stays null and hr tells why. The query methods use a without checking it, so a
  // test looks at hr or a first.
  explicit Lector(HWND h) {
    hr = AccessibleObjectFromWindow(h, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                    reinterpret_cast<void**>(&a));
  }
  ~Lector() {
    if (a != nullptr) a->Release();
  }
  // Child ids count from 1 in the order of the element list, so es[2] is child 3. Id 0 is
  // CHILDID_SELF, the window's client area itself.
  static VARIANT hijo(long id) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = id;
    return v;
  }
  long hijos() {
    long n = -1;
    EXPECT_EQ(a->get_accChildCount(&n), S_OK);
    return n;
  }
  std::string nombre(long id) { return bstr(&IAccessible::get_accName, id); }
  std::string valor(long id) { return bstr(&IAccessible::get_accValue, id); }
  std::string accion(long id) { return bstr(&IAccessible::get_accDefaultAction, id); }
  long rol(long id) { return entero(&IAccessible::get_accRole, id); }
  long estado(long id) { return entero(&IAccessible::get_accState, id); }
  long foco() {
    VARIANT r;
    VariantInit(&r);
    // -1 stands for no answer, since 0 would mean CHILDID_SELF. S_FALSE counts as no answer too.
    if (a->get_accFocus(&r) != S_OK || r.vt != VT_I4) return -1;
    return r.lVal;
  }
  RECT lugar(long id) {
    long x = 0, y = 0, w = 0, hh = 0;
    EXPECT_EQ(a->accLocation(&x, &y, &w, &hh, hijo(id)), S_OK);
    // accLocation gives a corner and a size in screen coordinates; the corners are easier to
    // compare with an element's box.
    return RECT{x, y, x + w, y + hh};
  }
  long en(POINT p) {
    VARIANT r;
    VariantInit(&r);
    if (a->accHitTest(p.x, p.y, &r) != S_OK || r.vt != VT_I4) return -1;
    return r.lVal;
  }
  long navega(long desde, long hacia) {
    VARIANT r;
    VariantInit(&r);
    if (a->accNavigate(hacia, hijo(desde), &r) != S_OK || r.vt != VT_I4) return -1;
    return r.lVal;
  }

  IAccessible* a = nullptr;
  HRESULT hr = E_FAIL;

 private:
  std::string bstr(HRESULT (STDMETHODCALLTYPE IAccessible::*f)(VARIANT, BSTR*), long id) {
    BSTR b = nullptr;
    const HRESULT r = (a->*f)(hijo(id), &b);
    // A failure comes back as its code in angle brackets, for instance "<1>" for S_FALSE, so a
    // failed comparison shows what the call returned.
    if (r != S_OK || b == nullptr) return "<" + std::to_string(static_cast<long>(r)) + ">";
    // The length comes from the BSTR itself, not from a search for a terminator. The caller owns
    // the string and frees it after the copy.
    std::string t = utf8_de_ancho(std::wstring(b, SysStringLen(b)));
    SysFreeString(b);
    return t;
  }
  long entero(HRESULT (STDMETHODCALLTYPE IAccessible::*f)(VARIANT, VARIANT*), long id) {
    VARIANT r;
    VariantInit(&r);
    if ((a->*f)(hijo(id), &r) != S_OK || r.vt != VT_I4) return -1;
    return r.lVal;
  }
};

// The buttons' actions keep the pointer, so the counter must live as long as the window may run
// them. JUGAR adds 1 and REPARAR 100, so the total tells which one was pressed.
std::vector<ElementoAccesible> pantalla_de_prueba(int* pulsados, bool foco_en_jugar) {
  using Rol = ElementoAccesible::Rol;
  std::vector<ElementoAccesible> es(5);
  es[0] = {Rol::texto, "Listo para jugar", "", true, false, 20, 20, 380, 40, nullptr};
  es[1] = {Rol::barra, "Progreso", "45 %", true, false, 20, 50, 380, 60, nullptr};
  es[2] = {Rol::boton, "JUGAR", "", true, foco_en_jugar, 20, 200, 140, 240, [pulsados] { ++*pulsados; }};
  // The two flags before the box are activo and foco: this button starts unavailable and without
  // focus.
  es[3] = {Rol::boton, "REPARAR", "", false, false, 160, 200, 280, 240, [pulsados] { *pulsados += 100; }};
  es[4] = {Rol::texto, "Descarga completa: 1,2 GB · build 7", "", true, false, 20, 250, 380, 270, nullptr};
  return es;
}

TEST_F(VentanaWin32Sistema, UnLectorDePantallaLeeLosElementosDibujados) {
  int pulsados = 0;
  v->titulo("TORVENHOLD Launcher");
  v->accesibles(pantalla_de_prueba(&pulsados, true));
  SetForegroundWindow(h);
  SetFocus(h);
  ASSERT_TRUE(espera([&] { return GetFocus() == h; }));

  Lector l(h);
  ASSERT_EQ(l.hr, S_OK);
  ASSERT_NE(l.a, nullptr);
  EXPECT_EQ(l.hijos(), 5);
  EXPECT_EQ(l.rol(CHILDID_SELF), ROLE_SYSTEM_CLIENT);
  EXPECT_EQ(l.nombre(CHILDID_SELF), "TORVENHOLD Launcher") << "the window's title, from the system's own object";
  EXPECT_EQ(l.nombre(1), "Listo para jugar");
  EXPECT_EQ(l.rol(1), ROLE_SYSTEM_STATICTEXT);
  // Only the read-only bit is compared, whereas the buttons' states below must match exactly, with
  // no extra bits.
  EXPECT_EQ(l.estado(1) & STATE_SYSTEM_READONLY, STATE_SYSTEM_READONLY);
  EXPECT_EQ(l.rol(2), ROLE_SYSTEM_PROGRESSBAR);
  EXPECT_EQ(l.valor(2), "45 %");
  EXPECT_EQ(l.nombre(3), "JUGAR");
  EXPECT_EQ(l.rol(3), ROLE_SYSTEM_PUSHBUTTON);
  EXPECT_EQ(l.estado(3), STATE_SYSTEM_FOCUSABLE | STATE_SYSTEM_FOCUSED);
  EXPECT_EQ(l.accion(3), "Pulsar");
  EXPECT_EQ(l.nombre(4), "REPARAR");
  EXPECT_EQ(l.estado(4), STATE_SYSTEM_FOCUSABLE | STATE_SYSTEM_UNAVAILABLE);
  EXPECT_EQ(l.nombre(5), "Descarga completa: 1,2 GB · build 7") << "UTF-8 to UTF-16 whole";
  EXPECT_EQ(l.foco(), 3);
  // Starts as a non-null dummy, so finding null afterwards proves that the call wrote to it.
  IDispatch* d = reinterpret_cast<IDispatch*>(1);
  EXPECT_EQ(l.a->get_accChild(Lector::hijo(3), &d), S_FALSE) << "a simple element";
  EXPECT_EQ(d, nullptr);
  BSTR b = nullptr;
  // One past the last of the five elements.
  EXPECT_EQ(l.a->get_accName(Lector::hijo(6), &b), E_INVALIDARG);

  // Where each one is on the screen, and what lies under a point.
  POINT o{0, 0};
  ClientToScreen(h, &o);
  const RECT r = l.lugar(3);
  EXPECT_EQ(r.left, o.x + 20);
  EXPECT_EQ(r.top, o.y + 200);
  EXPECT_EQ(r.right, o.x + 140);
  EXPECT_EQ(r.bottom, o.y + 240);
  // The point (200, 220) falls in REPARAR's box, 160 to 280 by 200 to 240. An unavailable button
  // is still found.
  EXPECT_EQ(l.en(POINT{o.x + 200, o.y + 220}), 4);
  // x = 390 lies to the right of every box, all of which end at 380 or before, so the client area
  // itself answers.
  EXPECT_EQ(l.en(POINT{o.x + 390, o.y + 150}), CHILDID_SELF);
  EXPECT_EQ(l.navega(CHILDID_SELF, NAVDIR_FIRSTCHILD), 1);
  EXPECT_EQ(l.navega(CHILDID_SELF, NAVDIR_LASTCHILD), 5);
  EXPECT_EQ(l.navega(3, NAVDIR_NEXT), 4);
  EXPECT_EQ(l.navega(1, NAVDIR_PREVIOUS), -1);

  // The reader presses a button: on the window's next turn, not inside its call;
  // an unavailable one cannot be pressed.
  EXPECT_EQ(l.a->accDoDefaultAction(Lector::hijo(3)), S_OK);
  // Still 0 right after a successful call: the press has been accepted but not yet run.
  EXPECT_EQ(pulsados, 0);
  EXPECT_TRUE(espera([&] { return pulsados == 1; }));
  EXPECT_EQ(l.a->accDoDefaultAction(Lector::hijo(4)), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(l.a->accDoDefaultAction(Lector::hijo(1)), DISP_E_MEMBERNOTFOUND);
  // A condition that never holds uses up the whole wait, giving a wrongly accepted press time to
  // show in the counter.
  espera([] { return false; }, 100);
  EXPECT_EQ(pulsados, 1);

  // The same object reads the screen as it is now.
  std::vector<ElementoAccesible> nueva = pantalla_de_prueba(&pulsados, false);
  nueva[2].nombre = "INSTALAR";
  nueva[3].activo = true;
  v->accesibles(nueva);
  EXPECT_EQ(l.nombre(3), "INSTALAR");
  EXPECT_EQ(l.estado(3), STATE_SYSTEM_FOCUSABLE);
  EXPECT_EQ(l.estado(4), STATE_SYSTEM_FOCUSABLE);
  EXPECT_EQ(l.foco(), CHILDID_SELF) << "no button focused: the client itself";
  Lector otro(h);
  // Both readers hold their own reference to the same object, and each releases its own.
  EXPECT_EQ(otro.a, l.a) << "one object for the window's life";

  // Gone with the window: a reader that still holds it is told so.
  v.reset();
  long n = 0;
  // The reference held by l keeps the object alive after the window, so the call can still be made
  // and answers with an error. The release comes when l goes out of scope.
  EXPECT_EQ(l.a->get_accChildCount(&n), CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(l.a->get_accName(Lector::hijo(1), &b), CO_E_OBJNOTCONNECTED);
}

// A reader learns what changed through WinEvents: where the keyboard's focus went,
// names, states and values, and a new set of elements.
std::vector<std::pair<DWORD, LONG>>* eventos_vistos = nullptr;
// A WinEvent callback receives no pointer of the caller's, so the list and the window to watch are
// passed through these globals.
HWND ventana_vista = nullptr;

void CALLBACK anota_evento(HWINEVENTHOOK, DWORD evento, HWND h, LONG objeto, LONG hijo, DWORD, DWORD) {
  // Events of other windows, and those of our own window's frame or caret, are dropped. With no
  // list set, a late event is ignored.
  if (eventos_vistos != nullptr && h == ventana_vista && objeto == OBJID_CLIENT) eventos_vistos->emplace_back(evento, hijo);
}

TEST_F(VentanaWin32Sistema, ElLectorSabeQueCambio) {
  int pulsados = 0;
  v->accesibles(pantalla_de_prueba(&pulsados, false));
  SetForegroundWindow(h);
  SetFocus(h);
  ASSERT_TRUE(espera([&] { return GetFocus() == h; }));
  Lector l(h);  // a reader is there: from now on changes are told
  ASSERT_EQ(l.hr, S_OK);
  std::vector<std::pair<DWORD, LONG>> vistos;
  eventos_vistos = &vistos;
  ventana_vista = h;
  // The range takes in reorder, focus, state, name and value changes. Out-of-context events arrive
  // through this thread's message loop, not inside the accesibles call that causes them.
  HWINEVENTHOOK gancho = SetWinEventHook(EVENT_OBJECT_REORDER, EVENT_OBJECT_VALUECHANGE, nullptr, &anota_evento,
                                         GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(gancho, nullptr);
  auto vistos_tras = [&](const std::vector<ElementoAccesible>& es) {
    vistos.clear();
    v->accesibles(es);
    // Waits the full time instead of stopping at the first event, because the comparisons must
    // also catch events that should not have been sent.
    espera([] { return false; }, 200);
    return vistos;
  };
  using Ev = std::vector<std::pair<DWORD, LONG>>;
  EXPECT_EQ(vistos_tras(pantalla_de_prueba(&pulsados, true)), (Ev{{EVENT_OBJECT_FOCUS, 3}})) << "Tab to JUGAR";
  std::vector<ElementoAccesible> es = pantalla_de_prueba(&pulsados, false);
  es[3].activo = true;
  es[3].foco = true;
  // JUGAR loses the focus here, yet child 3 gets no state change of its own; the focus event for
  // child 4 says it.
  EXPECT_EQ(vistos_tras(es), (Ev{{EVENT_OBJECT_STATECHANGE, 4}, {EVENT_OBJECT_FOCUS, 4}}))
      << "REPARAR enabled, and Tab to it";
  es[0].nombre = "Descargando 3 archivo(s)...";
  es[1].valor = "46 %";
  es[2].activo = false;
  es[3].foco = false;
  EXPECT_EQ(vistos_tras(es), (Ev{{EVENT_OBJECT_NAMECHANGE, 1}, {EVENT_OBJECT_VALUECHANGE, 2},
                                 {EVENT_OBJECT_STATECHANGE, 3}, {EVENT_OBJECT_FOCUS, CHILDID_SELF}}));
  es.pop_back();
  // A different number of elements is told as one reorder of the whole, not element by element.
  // The focus is told again although it was already on the client area.
  EXPECT_EQ(vistos_tras(es), (Ev{{EVENT_OBJECT_REORDER, CHILDID_SELF}, {EVENT_OBJECT_FOCUS, CHILDID_SELF}}));
  EXPECT_EQ(vistos_tras(es), Ev{}) << "nothing changed, nothing said";
  UnhookWinEvent(gancho);
  // The list is a local of this test, so the global must not keep pointing at it.
  eventos_vistos = nullptr;
}

// Narrator and NVDA live in other processes: their calls reach the window's
// thread through COM's marshalling, as a call from another apartment of this
// process does.
TEST_F(VentanaWin32Sistema, DesdeOtroApartamentoComoUnLectorDeFuera) {
  int pulsados = 0;
  v->accesibles(pantalla_de_prueba(&pulsados, false));
  // Only this flag is read while the thread runs. The plain variables it fills are read after
  // join, which makes its writes visible here.
  std::atomic<bool> listo{false};
  std::string nombre, valor;
  long hijos = -1;
  HRESULT hr = E_FAIL;
  std::thread lector([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      // The inner block ends the reader, and so releases its interface, before CoUninitialize
      // closes COM on this thread.
      Lector l(h);
      hr = l.hr;
      if (l.a != nullptr) {
        hijos = l.hijos();
        nombre = l.nombre(3);
        valor = l.valor(2);
        l.a->accDoDefaultAction(Lector::hijo(3));
      }
    }
    CoUninitialize();
    listo = true;
  });
  // The wait must come before join: the reader's calls are answered by this thread, and blocking
  // in join would leave both waiting for each other.
  const bool hecho = espera([&] { return listo.load(); }, 10000);
  lector.join();
  // Checked only after join, since leaving the test with the thread still joinable would end the
  // program.
  ASSERT_TRUE(hecho);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(hijos, 5);
  EXPECT_EQ(nombre, "JUGAR");
  EXPECT_EQ(valor, "45 %");
  EXPECT_TRUE(espera([&] { return pulsados == 1; }));
}

}  // namespace
}  // namespace tvh
