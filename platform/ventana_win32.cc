// Ventana on plain Win32 and GDI: one fixed top-level window whose client area is
// the canvas, painted double-buffered; PNG pictures through WIC; the folder dialog
// through IFileOpenDialog. Pointer events, item picking and timers follow the Tk
// backend (ventana_tk.cc), so the controller sees the same sequence on both.
//
// Threads: every call, and every callback the window makes, happens on the GUI
// thread (the thread that created the window and runs `bucle`).
#include <windows.h>
#include <objbase.h>
#include <oleacc.h>
#include <shobjidl.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/texto_win32.h"
#include "platform/ventana.h"

namespace tvh {
namespace {

constexpr wchar_t CLASE[] = L"TorvenholdVentana";
constexpr UINT MSG_TEMPORIZADORES = WM_APP + 1;  // due timers, without SetTimer's 10 ms floor
constexpr UINT MSG_REPICK = WM_APP + 2;          // items changed under a still pointer
constexpr UINT MSG_AVISO = WM_APP + 3;           // another thread woke the loop
constexpr UINT MSG_ACCION = WM_APP + 4;          // a screen reader pressed a button
constexpr UINT_PTR ID_TEMPORIZADOR = 1;
constexpr DWORD ESTILO = WS_OVERLAPPEDWINDOW;
// Lacks the thick frame and the maximize box of ESTILO, so the user can move and minimize the
// window but not resize it.
constexpr DWORD ESTILO_FIJO = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr double CERCA = 1.0;  // Tk's default -closeenough

using Reloj = std::chrono::steady_clock;

void avisa(const char* donde, const char* que) { std::fprintf(stderr, "tvh: %s: %s\n", donde, que); }

// C++ exceptions must not unwind through the window procedure's system frames.
template <typename F>
void protegido(const char* donde, F&& f) {
  // An exception ends here as a line on stderr; the message being handled then finishes normally
  // and the loop goes on.
  try {
    f();
  } catch (const std::exception& e) {
    avisa(donde, texto_excepcion(e).c_str());
  } catch (...) {
    avisa(donde, "excepción desconocida");
  }
}

// "#rgb" or "#rrggbb"; none for "".
std::optional<COLORREF> color_de(const std::string& c) {
  if (c.empty()) return std::nullopt;
  auto hex = [&](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  if (c[0] == '#' && (c.size() == 4 || c.size() == 7)) {
    bool bien = std::all_of(c.begin() + 1, c.end(), [&](char ch) { return hex(ch) >= 0; });
    if (bien) {
      int r, g, b;
      if (c.size() == 4) {
        r = hex(c[1]) * 17;
        g = hex(c[2]) * 17;
        b = hex(c[3]) * 17;
      } else {
        r = hex(c[1]) * 16 + hex(c[2]);
        g = hex(c[3]) * 16 + hex(c[4]);
        b = hex(c[5]) * 16 + hex(c[6]);
      }
      return RGB(r, g, b);
    }
  }
  throw Error("Color no válido: \"" + c + "\"");
}

// Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
int redondea(double v) { return static_cast<int>(std::lround(v)); }

std::string ruta_texto(const fs::path& p) { return utf8_de_ancho(p.wstring()); }

std::string texto_hr(HRESULT hr) { return texto_sistema(static_cast<std::uint32_t>(hr)); }

// The file's bytes, or else the RCDATA resource of this executable named after the
// file in upper case: the self-update replaces only the .exe, so the pictures travel
// inside it too. None when neither exists.
std::optional<std::string> lee_o_recurso(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    try {
      return lee_fichero(p);
    } catch (const Error& e) {
      throw Error("No se puede leer " + ruta_texto(p) + " (" + e.what() + ")");
    }
  }
  std::wstring nombre = p.filename().wstring();
  if (nombre.empty()) return std::nullopt;
  CharUpperBuffW(nombre.data(), static_cast<DWORD>(nombre.size()));
  HMODULE modulo = GetModuleHandleW(nullptr);
  HRSRC r = FindResourceW(modulo, nombre.c_str(), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (r == nullptr) return std::nullopt;
  HGLOBAL g = LoadResource(modulo, r);
  const void* datos = g != nullptr ? LockResource(g) : nullptr;
  if (datos == nullptr) return std::nullopt;
  return std::string(static_cast<const char*>(datos), SizeofResource(modulo, r));
}

// Owns one COM reference and releases it on scope exit. Copying is disabled because two owners
// would release the same reference twice.
template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  // Hands out the bare slot for a creating call to fill. It does not release a pointer already
  // held, so use it only while p is still null.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

// Owns its bitmap. Items share it through shared_ptr, so the copy of an Item that cambia makes
// does not duplicate the pixels.
struct Imagen {
  HBITMAP dib = nullptr;  // 32-bit top-down, premultiplied BGRA
  int ancho = 0;
  int alto = 0;
  // When true, pinta copies the picture with a plain BitBlt; otherwise it needs AlphaBlend.
  bool opaca = true;
  Imagen() = default;
  Imagen(const Imagen&) = delete;
  Imagen& operator=(const Imagen&) = delete;
  ~Imagen() {
    if (dib) DeleteObject(dib);
  }
};

// `escala` stretches the picture to the window's scale, smoothly (Fant's
// interpolation averages the pixels a step covers).
std::shared_ptr<Imagen> decodifica_png(const std::string& datos, double escala) {
  // WIC works as a chain here: stream, decoder, first frame, converter and optionally a scaler,
  // each reading from the one before. The stream reads straight from `datos` without copying it,
  // so the string has to outlive the chain, which it does because the pixels are pulled before
  // returning.
  Com<IWICImagingFactory> fabrica;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&fabrica));
  if (FAILED(hr)) throw Error(texto_hr(hr));
  Com<IWICStream> flujo;
  Com<IWICBitmapDecoder> decodificador;
  Com<IWICBitmapFrameDecode> cuadro;
  Com<IWICFormatConverter> conversor;
  Com<IWICBitmapScaler> escalador;
  // A borrowed pointer to the last link of the chain, either the converter or the scaler; the Com
  // objects above keep it alive.
  IWICBitmapSource* fuente = nullptr;
  UINT w = 0, h = 0;
  if (FAILED(hr = fabrica->CreateStream(&flujo)) ||
      FAILED(hr = flujo->InitializeFromMemory(
                 reinterpret_cast<BYTE*>(const_cast<char*>(datos.data())), static_cast<DWORD>(datos.size()))) ||
      FAILED(hr = fabrica->CreateDecoderFromStream(flujo.p, nullptr, WICDecodeMetadataCacheOnDemand,
                                                    &decodificador)) ||
      FAILED(hr = decodificador->GetFrame(0, &cuadro)) || FAILED(hr = fabrica->CreateFormatConverter(&conversor)) ||
      FAILED(hr = conversor->Initialize(cuadro.p, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr,
                                         0.0, WICBitmapPaletteTypeCustom)) ||
      FAILED(hr = conversor->GetSize(&w, &h))) {
    throw Error(texto_hr(hr));
  }
  // Bounding both sides keeps the byte count of the unscaled picture within 32 bits: 16384 x 16384
  // x 4 is 2^30.
  if (w == 0 || h == 0 || w > 16384 || h > 16384) throw Error("tamaño no válido");
  fuente = conversor.p;
  if (escala != 1.0) {
    // A picture 101 pixels wide at scale 1.25 becomes lround(126.25) = 126; the lower bound keeps
    // a side from reaching zero.
    const UINT ew = std::max(1u, static_cast<UINT>(std::lround(w * escala)));
    const UINT eh = std::max(1u, static_cast<UINT>(std::lround(h * escala)));
    if (FAILED(hr = fabrica->CreateBitmapScaler(&escalador)) ||
        FAILED(hr = escalador->Initialize(conversor.p, ew, eh, WICBitmapInterpolationModeFant))) {
      throw Error(texto_hr(hr));
    }
    fuente = escalador.p;
    w = ew;
    h = eh;
  }
  auto im = std::make_shared<Imagen>();
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = static_cast<LONG>(w);
  // A negative height makes the rows run from top to bottom, the order in which CopyPixels writes
  // them.
  bi.bmiHeader.biHeight = -static_cast<LONG>(h);
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // The handle goes straight into `im`, so a throw further down still deletes the bitmap through
  // the destructor.
  im->dib = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (im->dib == nullptr) throw Error(texto_sistema(GetLastError()));
  im->ancho = static_cast<int>(w);
  im->alto = static_cast<int>(h);
  if (FAILED(hr = fuente->CopyPixels(nullptr, w * 4, w * h * 4, static_cast<BYTE*>(bits)))) {
    throw Error(texto_hr(hr));
  }
  const auto* p = static_cast<const std::uint8_t*>(bits);
  // Byte 3 of each four is alpha. A single value under 255 marks the whole picture as translucent,
  // and the scan stops there.
  for (std::size_t i = 3; i < static_cast<std::size_t>(w) * h * 4; i += 4) {
    if (p[i] != 255) {
      im->opaca = false;
      break;
    }
  }
  return im;
}

// --- .ico: the entry that best fits `lado` becomes an HICON ---

std::uint32_t le16(const std::string& d, std::size_t p) {
  return static_cast<std::uint8_t>(d[p]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[p + 1])) << 8;
}
std::uint32_t le32(const std::string& d, std::size_t p) { return le16(d, p) | le16(d, p + 2) << 16; }

// The exact size, else the smallest larger one (never shrunk from far), else the
// largest. DIB entries first: Wine cannot read the PNG entries.
HICON icono_de(const std::string& d, int lado) {
  // An icon file opens with a zero word, the type 1 and the entry count; a 16-byte directory
  // record per entry follows.
  if (d.size() < 6 || le16(d, 0) != 0 || le16(d, 2) != 1) return nullptr;
  struct Entrada {
    int lado;
    bool png;
    std::size_t pos, tam;
  };
  std::vector<Entrada> entradas;
  std::size_t n = le16(d, 4);
  // The count comes from the file, so the loop also stops at the last directory record that fits
  // completely in the data.
  for (std::size_t i = 0; i < n && 6 + 16 * (i + 1) <= d.size(); ++i) {
    std::size_t e = 6 + 16 * i;
    std::size_t tam = le32(d, e + 8);
    std::size_t pos = le32(d, e + 12);
    // Comparing tam with what remains after pos avoids a sum that could wrap. The 40-byte minimum
    // also guarantees that the four-byte PNG signature can be compared.
    if (pos > d.size() || tam > d.size() - pos || tam < 40) continue;
    int l = static_cast<std::uint8_t>(d[e]);
    // The width is stored in one byte, where 0 means 256.
    entradas.push_back({l == 0 ? 256 : l, d.compare(pos, 4, "\x89PNG") == 0, pos, tam});
  }
  // Sort key: DIB before PNG, then exact, larger or smaller size, then distance. For lado 32 and
  // DIB entries 16, 24, 48 and 256 the order is 48, 256, 24, 16.
  auto puesto = [&](const Entrada& a) {
    int dif = a.lado - lado;
    return std::tuple(a.png, dif == 0 ? 0 : dif > 0 ? 1 : 2, dif >= 0 ? dif : -dif);
  };
  // Stable, so entries of equal rank are tried in the file's order.
  std::stable_sort(entradas.begin(), entradas.end(),
                   [&](const Entrada& a, const Entrada& b) { return puesto(a) < puesto(b); });
  for (const Entrada& e : entradas) {
    auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(d.data() + e.pos));
    // Windows scales the entry to lado x lado. If it rejects one, the next best is tried.
    HICON h = CreateIconFromResourceEx(bytes, static_cast<DWORD>(e.tam), TRUE, 0x00030000, lado, lado, 0);
    if (h != nullptr) return h;
  }
  return nullptr;
}

enum class Tipo { rectangulo, linea, texto, imagen };

// One canvas element. Coordinates and thickness are in canvas pixels, while `caja` is in screen
// pixels and has to be recomputed whenever the geometry or the text changes; pinta decides from it
// whether to draw the item.
struct Item {
  Tipo tipo = Tipo::rectangulo;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::string relleno, contorno;  // as given, for the tests' door
  // The parsed form of the two strings above, kept in step with them. No value means that part is
  // not painted, and the fill also holds the colour of lines and text.
  std::optional<COLORREF> c_relleno, c_contorno;
  int grosor = 1;
  std::wstring texto;
  Ancla ancla = Ancla::nw;
  Letra letra;
  // Borrowed from the window's font cache, which deletes it; the item never does.
  HFONT fuente = nullptr;
  std::shared_ptr<Imagen> imagen;
  bool visible = true;
  RECT caja{};  // the pixels it may paint
};

const char* nombre_ancla(Ancla a) {
  switch (a) {
    case Ancla::nw: return "nw";
    case Ancla::ne: return "ne";
    case Ancla::w: return "w";
    case Ancla::centro: return "center";
  }
  return "nw";
}

// Zero inside the box or on its edge; beside it the straight distance to the side, and past a
// corner the diagonal. For the box 0,0 to 10,10 the point (13, 14) is at hypot(3, 4) = 5.
double distancia_a_caja(double px, double py, double x1, double y1, double x2, double y2) {
  double dx = px < x1 ? x1 - px : (px > x2 ? px - x2 : 0.0);
  double dy = py < y1 ? y1 - py : (py > y2 ? py - y2 : 0.0);
  return std::hypot(dx, dy);
}

// --- Screen readers: Microsoft Active Accessibility ---

// What the accessible object reads from the window, on the GUI thread (COM brings
// every reader's call to this single-threaded apartment through its message loop).
class FuenteAccesible {
 public:
  virtual HWND ventana_accesible() const = 0;
  virtual const std::vector<ElementoAccesible>& elementos_accesibles() const = 0;
  // The element's box on the screen, in the screen's pixels.
  virtual RECT caja_en_pantalla(const ElementoAccesible& e) const = 0;
  // Presses button `i` on a later turn of the loop, not inside the reader's call
  // (which may be an input-synchronous one that must not wait on a dialog).
  virtual void pulsa_accesible(std::size_t i) = 0;

 protected:
  ~FuenteAccesible() = default;
};

// The client area as screen readers see it: the canvas's elements are its
// children, simple elements named by child id 1..n in reading order (no object of
// their own); the client itself (child id 0) is the system's standard one, which
// answers what is the window's (name, parent, place among its siblings). Once the
// window is gone every call but the IUnknown ones answers CO_E_OBJNOTCONNECTED.
class Accesible final : public IAccessible {
 public:
  explicit Accesible(FuenteAccesible& f) : f_(&f) {
    CreateStdAccessibleObject(f.ventana_accesible(), OBJID_CLIENT, IID_IAccessible,
                              reinterpret_cast<void**>(&estandar_));
  }
  Accesible(const Accesible&) = delete;
  Accesible& operator=(const Accesible&) = delete;

  void desconecta() {
    f_ = nullptr;
    if (estandar_ != nullptr) {
      estandar_->Release();
      estandar_ = nullptr;
    }
  }

  // --- IUnknown ---
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** p) override {
    if (p == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IAccessible)) {
      *p = static_cast<IAccessible*>(this);
      AddRef();
      return S_OK;
    }
    *p = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&cuenta_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = InterlockedDecrement(&cuenta_);
    if (n == 0) {
      desconecta();
      delete this;
    }
    return static_cast<ULONG>(n);
  }

  // --- IDispatch: readers call IAccessible directly; no type information is given ---
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n == nullptr) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** t) override {
    if (t != nullptr) *t = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // --- IAccessible ---
  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** p) override {
    if (p == nullptr) return E_POINTER;
    *p = nullptr;
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    return estandar_->get_accParent(p);
  }

  HRESULT STDMETHODCALLTYPE get_accChildCount(long* n) override {
    if (n == nullptr) return E_POINTER;
    *n = 0;
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    *n = static_cast<long>(f_->elementos_accesibles().size());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT hijo, IDispatch** p) override {
    if (p == nullptr) return E_POINTER;
    *p = nullptr;
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    // Simple elements: the client answers for them.
    return elemento(hijo) != nullptr ? S_FALSE : E_INVALIDARG;
  }

  HRESULT STDMETHODCALLTYPE get_accName(VARIANT hijo, BSTR* r) override {
    return texto(hijo, r, &IAccessible::get_accName, [](const ElementoAccesible& e) { return e.nombre; });
  }

  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT hijo, BSTR* r) override {
    return texto(hijo, r, &IAccessible::get_accValue, [](const ElementoAccesible& e) {
      return e.rol == ElementoAccesible::Rol::barra ? std::optional<std::string>(e.valor) : std::nullopt;
    });
  }

  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT hijo, BSTR* r) override {
    return texto(hijo, r, &IAccessible::get_accDescription,
                 [](const ElementoAccesible&) { return std::optional<std::string>(); });
  }

  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT hijo, VARIANT* r) override {
    if (r == nullptr) return E_POINTER;
    VariantInit(r);
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    long rol = 0;
    if (es_propio(hijo)) {
      rol = ROLE_SYSTEM_CLIENT;
    } else if (const ElementoAccesible* e = elemento(hijo)) {
      rol = e->rol == ElementoAccesible::Rol::boton   ? ROLE_SYSTEM_PUSHBUTTON
            : e->rol == ElementoAccesible::Rol::barra ? ROLE_SYSTEM_PROGRESSBAR
                                                      : ROLE_SYSTEM_STATICTEXT;
    } else {
      return E_INVALIDARG;
    }
    r->vt = VT_I4;
    r->lVal = rol;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_accState(VARIANT hijo, VARIANT* r) override {
    if (r == nullptr) return E_POINTER;
    VariantInit(r);
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    if (es_propio(hijo)) return estandar_->get_accState(hijo, r);
    const ElementoAccesible* e = elemento(hijo);
    if (e == nullptr) return E_INVALIDARG;
    long estado = 0;
    if (e->rol == ElementoAccesible::Rol::boton) {
      estado = STATE_SYSTEM_FOCUSABLE;
      if (!e->activo) estado |= STATE_SYSTEM_UNAVAILABLE;
      if (e->foco && GetFocus() == f_->ventana_accesible()) estado |= STATE_SYSTEM_FOCUSED;
    } else {
      estado = STATE_SYSTEM_READONLY;
    }
    r->vt = VT_I4;
    r->lVal = estado;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT hijo, BSTR* r) override {
    return texto(hijo, r, &IAccessible::get_accHelp,
                 [](const ElementoAccesible&) { return std::optional<std::string>(); });
  }

  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* fichero, VARIANT, long* tema) override {
    if (fichero != nullptr) *fichero = nullptr;
    if (tema != nullptr) *tema = 0;
    return vivo() ? DISP_E_MEMBERNOTFOUND : CO_E_OBJNOTCONNECTED;
  }

  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT hijo, BSTR* r) override {
    return texto(hijo, r, &IAccessible::get_accKeyboardShortcut,
                 [](const ElementoAccesible&) { return std::optional<std::string>(); });
  }

  // The focused button while the window has the keyboard; the client itself when no
  // button is; nothing when the keyboard is elsewhere.
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* r) override {
    if (r == nullptr) return E_POINTER;
    VariantInit(r);
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    if (GetFocus() != f_->ventana_accesible()) return S_FALSE;
    r->vt = VT_I4;
    r->lVal = CHILDID_SELF;
    const auto& es = f_->elementos_accesibles();
    for (std::size_t i = 0; i < es.size(); ++i) {
      if (es[i].foco) r->lVal = static_cast<long>(i + 1);
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* r) override {
    if (r == nullptr) return E_POINTER;
    VariantInit(r);
    return vivo() ? S_FALSE : CO_E_OBJNOTCONNECTED;
  }

  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT hijo, BSTR* r) override {
    return texto(hijo, r, &IAccessible::get_accDefaultAction, [](const ElementoAccesible& e) {
      return e.rol == ElementoAccesible::Rol::boton && e.activo ? std::optional<std::string>("Pulsar")
                                                                : std::nullopt;
    });
  }

  HRESULT STDMETHODCALLTYPE accSelect(long banderas, VARIANT hijo) override {
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    if (es_propio(hijo)) return estandar_->accSelect(banderas, hijo);
    return elemento(hijo) != nullptr ? DISP_E_MEMBERNOTFOUND : E_INVALIDARG;
  }

  HRESULT STDMETHODCALLTYPE accLocation(long* x, long* y, long* w, long* h, VARIANT hijo) override {
    if (x == nullptr || y == nullptr || w == nullptr || h == nullptr) return E_POINTER;
    *x = *y = *w = *h = 0;
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    if (es_propio(hijo)) return estandar_->accLocation(x, y, w, h, hijo);
    const ElementoAccesible* e = elemento(hijo);
    if (e == nullptr) return E_INVALIDARG;
    const RECT c = f_->caja_en_pantalla(*e);
    *x = c.left;
    *y = c.top;
    *w = c.right - c.left;
    *h = c.bottom - c.top;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE accNavigate(long hacia, VARIANT desde, VARIANT* r) override {
    if (r == nullptr) return E_POINTER;
    VariantInit(r);
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    const long n = static_cast<long>(f_->elementos_accesibles().size());
    long destino = 0;
    if (es_propio(desde)) {
      if (hacia == NAVDIR_FIRSTCHILD) {
        destino = 1;
      } else if (hacia == NAVDIR_LASTCHILD) {
        destino = n;
      } else {
        // Among the window's own siblings: the system knows them.
        return estandar_->accNavigate(hacia, desde, r);
      }
    } else if (elemento(desde) != nullptr) {
      switch (hacia) {
        case NAVDIR_NEXT:
        case NAVDIR_DOWN:
        case NAVDIR_RIGHT: destino = desde.lVal + 1; break;
        case NAVDIR_PREVIOUS:
        case NAVDIR_UP:
        case NAVDIR_LEFT: destino = desde.lVal - 1; break;
        default: break;  // simple elements have no children
      }
    } else {
      return E_INVALIDARG;
    }
    if (destino < 1 || destino > n) return S_FALSE;
    r->vt = VT_I4;
    r->lVal = destino;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* r) override {
    if (r == nullptr) return E_POINTER;
    VariantInit(r);
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    const HWND h = f_->ventana_accesible();
    POINT p{x, y};
    RECT cliente;
    GetClientRect(h, &cliente);
    if (!ScreenToClient(h, &p) || !PtInRect(&cliente, p)) return S_FALSE;
    r->vt = VT_I4;
    r->lVal = CHILDID_SELF;
    const auto& es = f_->elementos_accesibles();
    const POINT s{x, y};
    for (std::size_t i = 0; i < es.size(); ++i) {
      const RECT c = f_->caja_en_pantalla(es[i]);
      if (PtInRect(&c, s)) {
        r->lVal = static_cast<long>(i + 1);
        break;
      }
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT hijo) override {
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    if (es_propio(hijo)) return DISP_E_MEMBERNOTFOUND;
    const ElementoAccesible* e = elemento(hijo);
    if (e == nullptr) return E_INVALIDARG;
    if (e->rol != ElementoAccesible::Rol::boton || !e->activo || !e->pulsa) return DISP_E_MEMBERNOTFOUND;
    f_->pulsa_accesible(static_cast<std::size_t>(hijo.lVal - 1));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

 private:
  ~Accesible() = default;

  bool vivo() const { return f_ != nullptr && estandar_ != nullptr; }

  static bool es_propio(const VARIANT& v) { return v.vt == VT_I4 && v.lVal == CHILDID_SELF; }

  const ElementoAccesible* elemento(const VARIANT& v) const {
    if (v.vt != VT_I4) return nullptr;
    const auto& es = f_->elementos_accesibles();
    if (v.lVal < 1 || static_cast<std::size_t>(v.lVal) > es.size()) return nullptr;
    return &es[static_cast<std::size_t>(v.lVal - 1)];
  }

  // A text property: the client's from the standard object, an element's from
  // `de` (none: the element has no such property).
  template <typename F>
  HRESULT texto(const VARIANT& hijo, BSTR* r, HRESULT (STDMETHODCALLTYPE IAccessible::*propio)(VARIANT, BSTR*),
                F&& de) {
    if (r == nullptr) return E_POINTER;
    *r = nullptr;
    if (!vivo()) return CO_E_OBJNOTCONNECTED;
    if (es_propio(hijo)) return (estandar_->*propio)(hijo, r);
    const ElementoAccesible* e = elemento(hijo);
    if (e == nullptr) return E_INVALIDARG;
    const std::optional<std::string> t = de(*e);
    if (!t) return DISP_E_MEMBERNOTFOUND;
    *r = SysAllocString(ancho_de_utf8(*t).c_str());
    return *r != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  LONG cuenta_ = 1;
  FuenteAccesible* f_;
  IAccessible* estandar_ = nullptr;
};

class VentanaWin32 final : public Ventana, private FuenteAccesible {
 public:
  VentanaWin32() : hilo_(std::this_thread::get_id()) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    com_ = SUCCEEDED(hr);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    if (!GetClassInfoExW(inst, CLASE, &wc)) {
      wc = WNDCLASSEXW{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &VentanaWin32::proc;
      wc.hInstance = inst;
      wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
      wc.lpszClassName = CLASE;
      if (!RegisterClassExW(&wc)) {
        DWORD e = GetLastError();
        if (com_) CoUninitialize();
        throw Error("No se puede abrir la ventana: " + texto_sistema(e));
      }
    }
    hwnd_ = CreateWindowExW(0, CLASE, L"", ESTILO, CW_USEDEFAULT, CW_USEDEFAULT, 200, 200, nullptr, nullptr, inst,
                            this);
    if (hwnd_ == nullptr) {
      DWORD e = GetLastError();
      if (com_) CoUninitialize();
      throw Error("No se puede abrir la ventana: " + texto_sistema(e));
    }
    // Explorer says when the taskbar button exists (again, after it restarts); only
    // then may the button's progress be set. An elevated launcher must let the
    // message in from Explorer's lower integrity.
    boton_creado_ = RegisterWindowMessageW(L"TaskbarButtonCreated");
    if (boton_creado_ != 0) ChangeWindowMessageFilterEx(hwnd_, boton_creado_, MSGFLT_ALLOW, nullptr);
    HDC pantalla = GetDC(nullptr);
    dpi_ = GetDeviceCaps(pantalla, LOGPIXELSY);
    medida_ = CreateCompatibleDC(pantalla);
    ReleaseDC(nullptr, pantalla);
    if (dpi_ <= 0) dpi_ = 96;
  }

  ~VentanaWin32() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    suelta_accesible();
    if (barra_ != nullptr) barra_->Release();
    suelta_buffer();
    if (medida_) DeleteDC(medida_);
    for (auto& [clave, f] : fuentes_) DeleteObject(f);
    for (HICON i : iconos_) DestroyIcon(i);
    if (com_) CoUninitialize();
  }

  VentanaWin32(const VentanaWin32&) = delete;
  VentanaWin32& operator=(const VentanaWin32&) = delete;

  // --- Root window ---
  void titulo(const std::string& t) override {
    if (vivo()) SetWindowTextW(hwnd_, ancho_de_utf8(t).c_str());
  }

  void icono(const fs::path& ico) override {
    if (!vivo()) return;
    std::optional<std::string> datos = lee_o_recurso(ico);
    if (!datos) throw Error("No se puede leer el icono " + ruta_texto(ico));
    // Both sizes are obtained before either is set, so on failure the window keeps its previous
    // icons and nothing leaks.
    HICON grande = icono_de(*datos, GetSystemMetrics(SM_CXICON));
    HICON pequeno = icono_de(*datos, GetSystemMetrics(SM_CXSMICON));
    if (grande == nullptr || pequeno == nullptr) {
      if (grande) DestroyIcon(grande);
      if (pequeno) DestroyIcon(pequeno);
      throw Error("El icono " + ruta_texto(ico) + " no tiene ninguna imagen utilizable");
    }
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(grande));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(pequeno));
    // The window does not own them; the previous pair stays valid until we go.
    iconos_.push_back(grande);
    iconos_.push_back(pequeno);
  }

  void tamano_fijo() override {
    if (!vivo()) return;
    // The client size is read before the style changes and restored afterwards, since the new
    // frame has a different thickness.
    RECT c;
    GetClientRect(hwnd_, &c);
    // Only the bits of ESTILO are replaced; others, such as WS_VISIBLE, survive. SWP_FRAMECHANGED
    // below makes Windows recompute the frame from the new style.
    SetWindowLongPtrW(hwnd_, GWL_STYLE, (GetWindowLongPtrW(hwnd_, GWL_STYLE) & ~static_cast<LONG_PTR>(ESTILO)) |
                                            static_cast<LONG_PTR>(ESTILO_FIJO));
    ajusta(c.right, c.bottom, std::nullopt, SWP_FRAMECHANGED);
  }

  void color_fondo(const std::string& color) override {
    if (!vivo()) return;
    // An empty colour gives white.
    fondo_ventana_ = color_de(color).value_or(RGB(255, 255, 255));
    InvalidateRect(hwnd_, nullptr, FALSE);
  }

  // In canvas pixels, as every size the caller gives.
  std::pair<int, int> pantalla() override {
    if (!vivo()) return {0, 0};
    // A 1920-pixel screen at scale 1.5 is reported as 1280. The scale is 1 until lienzo has run.
    return {static_cast<int>(GetSystemMetrics(SM_CXSCREEN) / escala_),
            static_cast<int>(GetSystemMetrics(SM_CYSCREEN) / escala_)};
  }

  void geometria(const std::string& g) override {
    if (!vivo()) return;
    int w = 0, h = 0, x = 0, y = 0;
    char s1 = 0, s2 = 0;
    // "800x600" fills two fields and "800x600+10+20" six; a partial position such as "800x600+10"
    // fills four and is rejected.
    int n = std::sscanf(g.c_str(), "%dx%d%c%d%c%d", &w, &h, &s1, &x, &s2, &y);
    if (n != 2 && n != 6) throw Error("Geometría no válida: " + g);
    if (w <= 0 || h <= 0 || (n == 6 && ((s1 != '+' && s1 != '-') || (s2 != '+' && s2 != '-')))) {
      throw Error("Geometría no válida: " + g);
    }
    std::optional<POINT> pos;
    // The minus sign negates the coordinate and does not measure from the right or bottom edge:
    // "-10" puts the frame's left side at -10. At scale 1.25, 800 becomes 1000.
    if (n == 6) pos = POINT{px(s1 == '-' ? -x : x), px(s2 == '-' ? -y : y)};
    ajusta(px(w), px(h), pos, 0);
  }

  void minimiza() override {
    if (!vivo()) return;
    ShowWindow(hwnd_, SW_MINIMIZE);
    // Tells bucle that the window has already been shown, so it does not show it over the
    // minimized state.
    mostrada_ = true;
  }

  void destruye() override {
    if (vivo()) DestroyWindow(hwnd_);
  }

  bool existe() const override { return hwnd_ != nullptr; }

  // --- Canvas ---
  void lienzo(int ancho, int alto, const std::string& fondo) override {
    if (!vivo()) return;
    fondo_lienzo_ = color_de(fondo);
    lienzo_w_ = ancho;
    lienzo_h_ = alto;
    escala_ = escala_para(ancho, alto);
    // As Tk's pack: the root takes the canvas's size.
    ajusta(px(ancho), px(alto), std::nullopt, 0);
    InvalidateRect(hwnd_, nullptr, FALSE);
  }

  IdItem rectangulo(double x1, double y1, double x2, double y2, const std::string& relleno,
                    const std::string& contorno, int grosor) override {
    // 0 is never a valid id, so what a destroyed window returns can be passed to the other calls,
    // which ignore it.
    if (!vivo()) return 0;
    Item it;
    it.tipo = Tipo::rectangulo;
    // Colours are parsed before the item is stored: an invalid one throws and the canvas stays
    // unchanged.
    it.c_relleno = color_de(relleno);
    it.c_contorno = color_de(contorno);
    it.relleno = relleno;
    it.contorno = contorno;
    it.grosor = std::max(grosor, 0);
    std::tie(it.x1, it.y1, it.x2, it.y2) = std::tuple(x1, y1, x2, y2);
    return nuevo(std::move(it));
  }

  IdItem linea(double x1, double y1, double x2, double y2, const std::string& color) override {
    if (!vivo()) return 0;
    Item it;
    it.tipo = Tipo::linea;
    it.c_relleno = color_de(color);
    it.relleno = color;
    std::tie(it.x1, it.y1, it.x2, it.y2) = std::tuple(x1, y1, x2, y2);
    return nuevo(std::move(it));
  }

  IdItem texto(double x, double y, const std::string& t, Ancla ancla, const std::string& color,
               const Letra& letra) override {
    if (!vivo()) return 0;
    Item it;
    it.tipo = Tipo::texto;
    it.c_relleno = color_de(color);
    it.relleno = color;
    it.x1 = x;
    it.y1 = y;
    it.texto = ancho_de_utf8(t);
    it.ancla = ancla;
    it.letra = letra;
    it.fuente = fuente(letra);
    return nuevo(std::move(it));
  }

  IdItem imagen(double x, double y, const fs::path& png) override {
    if (!vivo()) return 0;
    Item it;
    it.tipo = Tipo::imagen;
    it.x1 = x;
    it.y1 = y;
    std::optional<std::string> datos;
    try {
      datos = lee_o_recurso(png);
      if (!datos) throw Error("no existe el fichero");
      // The picture is decoded at the canvas scale, so painting copies it pixel for pixel without
      // stretching.
      it.imagen = decodifica_png(*datos, escala_);
    } catch (const Error& e) {
      // Rewrapped so that the message names the file as well as the cause.
      throw Error("No se puede cargar la imagen " + ruta_texto(png) + ": " + e.what());
    }
    return nuevo(std::move(it));
  }

  double ancho_texto(const std::string& t, const Letra& letra) override {
    if (!vivo() || t.empty()) return 0;
    const std::wstring w = ancho_de_utf8(t);
    // Measures with the scaled font and divides back, so the width comes out in canvas pixels. The
    // DC is shared with caja_texto, hence the previous font is put back.
    HGDIOBJ antes = SelectObject(medida_, fuente(letra));
    SIZE z{};
    GetTextExtentPoint32W(medida_, w.c_str(), static_cast<int>(w.size()), &z);
    SelectObject(medida_, antes);
    return z.cx / escala_;
  }

  void cambia_texto(IdItem id, const std::string& t) override {
    cambia(id, [&](Item& it) {
      if (it.tipo != Tipo::texto) throw Error("El elemento " + std::to_string(id) + " no tiene texto");
      it.texto = ancho_de_utf8(t);
    });
  }

  void cambia_relleno(IdItem id, const std::string& color) override {
    cambia(id, [&](Item& it) {
      if (it.tipo == Tipo::imagen) throw Error("El elemento " + std::to_string(id) + " no tiene relleno");
      it.c_relleno = color_de(color);
      it.relleno = color;
    });
  }

  void cambia_contorno(IdItem id, const std::string& color) override {
    cambia(id, [&](Item& it) {
      if (it.tipo != Tipo::rectangulo) throw Error("El elemento " + std::to_string(id) + " no tiene contorno");
      it.c_contorno = color_de(color);
      it.contorno = color;
    });
  }

  void mueve(IdItem id, double x1, double y1, double x2, double y2) override {
    cambia(id, [&](Item& it) {
      it.x1 = x1;
      it.y1 = y1;
      // Text and image items have one anchor point.
      if (it.tipo == Tipo::rectangulo || it.tipo == Tipo::linea) {
        it.x2 = x2;
        it.y2 = y2;
      }
    });
  }

  void muestra(IdItem id, bool visible) override {
    cambia(id, [&](Item& it) { it.visible = visible; });
  }

  void enlaza(IdItem id, Suceso s, std::function<void()> f) override {
    if (!vivo()) return;
    // A second binding for the same item and event replaces the first; an empty callable leaves
    // the event without effect.
    enlaces_[{id, static_cast<int>(s)}] = std::move(f);
  }

  void cursor(const std::string& nombre) override {
    if (!vivo()) return;
    mano_ = nombre == "hand2";
    // Tk changes it at once, not at the next motion.
    if (dentro_) SetCursor(cursor_actual());
  }

  // --- Time and the loop ---
  void despues(int ms, std::function<void()> f) override {
    if (!vivo()) return;
    // Negative delays count as 0. The counter in the key keeps keys unique and runs timers with
    // the same due time in the order they were armed.
    auto cuando = Reloj::now() + std::chrono::milliseconds(std::max(ms, 0));
    temporizadores_.emplace(std::pair(cuando, ++ultimo_temporizador_), std::move(f));
    programa();
  }

  void bucle() override {
    en_hilo();
    if (hwnd_ != nullptr && !mostrada_) {
      ShowWindow(hwnd_, SW_SHOW);
      mostrada_ = true;
    }
    MSG m;
    // The loop ends by looking at hwnd_, which WM_DESTROY clears while a message is dispatched; no
    // quit message is needed.
    while (hwnd_ != nullptr && GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }

  void al_avisar(std::function<void()> f) override {
    en_hilo();
    al_avisar_ = std::move(f);
  }

  // A posted message: the one call of the window's that any thread may make.
  void avisa() override {
    if (avisado_.exchange(true)) return;
    if (HWND h = hwnd_aviso_.load(); h == nullptr || !PostMessageW(h, MSG_AVISO, 0, 0)) avisado_ = false;
  }

  // --- Dialogs ---
  std::string elige_carpeta(const std::string& titulo, const std::string& inicial) override {
    if (!vivo()) return "";
    Com<IFileOpenDialog> d;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(&d));
    if (FAILED(hr)) throw Error("No se puede abrir el diálogo de carpetas: " + texto_hr(hr));
    FILEOPENDIALOGOPTIONS op = 0;
    d->GetOptions(&op);
    // Drops the must-exist checks so that the user may type a folder still to be created.
    // FOS_FORCEFILESYSTEM limits the choice to items with a real path, which the code below asks
    // for.
    op &= ~static_cast<FILEOPENDIALOGOPTIONS>(FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST);
    d->SetOptions(op | FOS_PICKFOLDERS | FOS_NOVALIDATE | FOS_FORCEFILESYSTEM);
    d->SetTitle(ancho_de_utf8(titulo).c_str());
    // The nearest folder that exists: Tk opens there too when the folder is new.
    std::error_code ec;
    // The climb stops at the first existing folder, or at a root, whose parent is itself.
    fs::path p = fs::path(ancho_de_utf8(inicial));
    while (!p.empty() && !fs::is_directory(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    if (!p.empty() && fs::is_directory(p, ec)) {
      Com<IShellItem> carpeta;
      if (SUCCEEDED(SHCreateItemFromParsingName(p.wstring().c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(&carpeta)))) {
        d->SetFolder(carpeta.p);
      }
    }
    hr = d->Show(hwnd_);
    // Cancelling is a normal answer, returned as an empty string, and is kept apart from real
    // failures.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return "";
    if (FAILED(hr)) throw Error("Falló el diálogo de carpetas: " + texto_hr(hr));
    Com<IShellItem> elegido;
    if (SUCCEEDED(d->GetResult(&elegido))) {
      wchar_t* ruta = nullptr;
      if (SUCCEEDED(elegido->GetDisplayName(SIGDN_FILESYSPATH, &ruta)) && ruta != nullptr) {
        std::string r = utf8_de_ancho(ruta);
        // The path was allocated by the shell and has to be freed with the COM allocator after it
        // is converted.
        CoTaskMemFree(ruta);
        return r;
      }
    }
    // A folder typed in that does not exist yet has no shell item: build it from
    // the typed text and the folder the dialog was showing.
    wchar_t* escrito = nullptr;
    if (FAILED(d->GetFileName(&escrito)) || escrito == nullptr) return "";
    fs::path nombre(escrito);
    CoTaskMemFree(escrito);
    if (nombre.empty()) return "";
    if (nombre.is_absolute()) return utf8_de_ancho(nombre.wstring());
    Com<IShellItem> actual;
    wchar_t* base = nullptr;
    if (FAILED(d->GetFolder(&actual)) || FAILED(actual->GetDisplayName(SIGDN_FILESYSPATH, &base)) || base == nullptr) {
      return "";
    }
    // Typing "..\Otro" while the dialog shows "C:\Datos" gives "C:\Otro" after normalization.
    fs::path r = fs::path(base) / nombre;
    CoTaskMemFree(base);
    return utf8_de_ancho(r.lexically_normal().wstring());
  }

  bool pregunta(const std::string& titulo, const std::string& mensaje) override {
    if (!vivo()) return false;
    // A yes/no message box ignores Escape (it has no Cancel button): while it is
    // open, Escape in it answers no, as Tk's does.
    HHOOK gancho = SetWindowsHookExW(WH_MSGFILTER, &escape_es_no, nullptr, GetCurrentThreadId());
    const int r = MessageBoxW(hwnd_, ancho_de_utf8(mensaje).c_str(), ancho_de_utf8(titulo).c_str(),
                              MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    if (gancho != nullptr) UnhookWindowsHookEx(gancho);
    return r == IDYES;
  }

  void teclas(std::function<void(Tecla)> f) override {
    if (!vivo()) return;
    teclas_ = std::move(f);
  }

  // --- Beside the canvas ---
  void progreso_tarea(EstadoTarea estado, double fraccion) override {
    if (!vivo()) return;
    tarea_ = estado;
    fraccion_ = std::clamp(fraccion, 0.0, 1.0);
    aplica_tarea();
  }

  void pide_atencion() override {
    if (!vivo() || GetForegroundWindow() == hwnd_) return;
    // Until the player brings the window up, whenever that is.
    FLASHWINFO f{sizeof(FLASHWINFO), hwnd_, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
    if (destella_) {
      destella_(f.dwFlags);
    } else {
      FlashWindowEx(&f);
    }
  }

  void al_frente() override {
    if (!vivo()) return;
    if (IsIconic(hwnd_)) {
      ShowWindow(hwnd_, SW_RESTORE);
    } else if (!IsWindowVisible(hwnd_)) {
      ShowWindow(hwnd_, SW_SHOW);
      mostrada_ = true;
    }
    // Without the right to (nobody handed it on), Windows flashes the taskbar
    // button instead.
    SetForegroundWindow(hwnd_);
  }

  void accesibles(std::vector<ElementoAccesible> elementos) override {
    if (!vivo()) return;
    std::vector<ElementoAccesible> antes = std::move(accesibles_);
    accesibles_ = std::move(elementos);
    if (acc_ == nullptr) return;  // no reader has asked: nobody to tell
    cuenta_cambios(antes);
  }

  // --- For tests only ---
  HWND hwnd() const { return hwnd_; }

  // Where the taskbar's object comes from instead of Explorer (a new reference to
  // an ITaskbarList3 each call; null: none to be had).
  void usa_barra(std::function<void*()> crea) {
    if (barra_ != nullptr) barra_->Release();
    barra_ = nullptr;
    crea_barra_ = std::move(crea);
  }

  // Where the flash goes instead of FlashWindowEx (its flags).
  void usa_destello(std::function<void(DWORD)> f) { destella_ = std::move(f); }

  std::string describe(IdItem id, const std::string& que) {
    if (que == "cursor") return mano_ ? "hand2" : "";
    Item* it = busca(id);
    if (it == nullptr) return "";
    auto num = [](double v) {
      char b[32];
      std::snprintf(b, sizeof b, "%.1f", v);
      return std::string(b);
    };
    if (que == "tipo") {
      const char* t[] = {"rectangle", "line", "text", "image"};
      return t[static_cast<int>(it->tipo)];
    }
    if (que == "coords") {
      std::string s = num(it->x1) + " " + num(it->y1);
      if (it->tipo == Tipo::rectangulo || it->tipo == Tipo::linea) s += " " + num(it->x2) + " " + num(it->y2);
      return s;
    }
    if (que == "texto") return utf8_de_ancho(it->texto);
    if (que == "relleno") return it->relleno;
    if (que == "contorno") return it->contorno;
    if (que == "estado") return it->visible ? "normal" : "hidden";
    if (que == "ancla") return nombre_ancla(it->ancla);
    if (que == "letra") {
      return it->letra.familia + " " + std::to_string(it->letra.puntos) + (it->letra.negrita ? " bold" : "");
    }
    if (que == "caja") {
      RECT c = caja(*it);
      return std::to_string(c.left) + " " + std::to_string(c.top) + " " + std::to_string(c.right) + " " +
             std::to_string(c.bottom);
    }
    if (que == "tamano" && it->imagen) {
      return std::to_string(it->imagen->ancho) + "x" + std::to_string(it->imagen->alto);
    }
    return "";
  }

  // The colour at (x, y) of the whole canvas painted now, as 0xRRGGBB.
  std::uint32_t pixel(int x, int y) {
    RECT c;
    GetClientRect(hwnd_, &c);
    asegura_buffer(c.right, c.bottom);
    pinta(buffer_dc_, c);
    COLORREF k = GetPixel(buffer_dc_, x, y);
    // COLORREF keeps red in the low byte, so the channels are reassembled in the opposite order.
    return static_cast<std::uint32_t>(GetRValue(k)) << 16 | static_cast<std::uint32_t>(GetGValue(k)) << 8 |
           GetBValue(k);
  }

  // The last pointer position the window has handled.
  std::optional<std::pair<int, int>> puntero() const {
    if (!punto_) return std::nullopt;
    return std::pair(static_cast<int>(punto_->x), static_cast<int>(punto_->y));
  }

 private:
  // --- FuenteAccesible ---
  HWND ventana_accesible() const override { return hwnd_; }
  const std::vector<ElementoAccesible>& elementos_accesibles() const override { return accesibles_; }
  RECT caja_en_pantalla(const ElementoAccesible& e) const override {
    RECT r{px(std::min(e.x1, e.x2)), px(std::min(e.y1, e.y2)), px(std::max(e.x1, e.x2)), px(std::max(e.y1, e.y2))};
    POINT a{r.left, r.top}, b{r.right, r.bottom};
    ClientToScreen(hwnd_, &a);
    ClientToScreen(hwnd_, &b);
    return RECT{a.x, a.y, b.x, b.y};
  }
  void pulsa_accesible(std::size_t i) override {
    if (hwnd_ == nullptr || i >= accesibles_.size() || !accesibles_[i].pulsa) return;
    acciones_.push_back(accesibles_[i].pulsa);
    PostMessageW(hwnd_, MSG_ACCION, 0, 0);
  }

  // The object readers get for the client area: one for the window's life, so that
  // every reader holds the same one.
  LRESULT objeto_accesible(WPARAM w) {
    if (acc_ == nullptr) acc_ = new Accesible(*this);
    return LresultFromObject(IID_IAccessible, w, static_cast<IAccessible*>(acc_));
  }

  void suelta_accesible() {
    if (acc_ == nullptr) return;
    acc_->desconecta();
    acc_->Release();
    acc_ = nullptr;
  }

  // Tells readers what changed between `antes` and the elements now: a different
  // set, each name, state and value, and where the keyboard's focus went.
  void cuenta_cambios(const std::vector<ElementoAccesible>& antes) {
    const std::vector<ElementoAccesible>& ahora = accesibles_;
    bool mismos = antes.size() == ahora.size();
    for (std::size_t i = 0; mismos && i < ahora.size(); ++i) mismos = antes[i].rol == ahora[i].rol;
    if (!mismos) {
      NotifyWinEvent(EVENT_OBJECT_REORDER, hwnd_, OBJID_CLIENT, CHILDID_SELF);
    } else {
      for (std::size_t i = 0; i < ahora.size(); ++i) {
        const LONG id = static_cast<LONG>(i + 1);
        if (antes[i].nombre != ahora[i].nombre) NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, hwnd_, OBJID_CLIENT, id);
        if (antes[i].activo != ahora[i].activo) NotifyWinEvent(EVENT_OBJECT_STATECHANGE, hwnd_, OBJID_CLIENT, id);
        if (antes[i].valor != ahora[i].valor) NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, hwnd_, OBJID_CLIENT, id);
      }
    }
    auto enfocado = [](const std::vector<ElementoAccesible>& es) -> LONG {
      for (std::size_t i = 0; i < es.size(); ++i) {
        if (es[i].foco) return static_cast<LONG>(i + 1);
      }
      return CHILDID_SELF;
    };
    const LONG foco = enfocado(ahora);
    if ((!mismos || foco != enfocado(antes)) && GetFocus() == hwnd_) {
      NotifyWinEvent(EVENT_OBJECT_FOCUS, hwnd_, OBJID_CLIENT, foco);
    }
  }

  // Sets the taskbar button to the work's state, once the button exists.
  void aplica_tarea() {
    if (!boton_listo_) return;
    if (barra_ == nullptr) {
      if (crea_barra_) {
        barra_ = static_cast<ITaskbarList3*>(crea_barra_());
      } else if (!com_ || FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                                  IID_ITaskbarList3, reinterpret_cast<void**>(&barra_)))) {
        barra_ = nullptr;
      }
      if (barra_ == nullptr) return;
      if (FAILED(barra_->HrInit())) {
        barra_->Release();
        barra_ = nullptr;
        return;
      }
    }
    if (tarea_ == EstadoTarea::ninguno) {
      barra_->SetProgressState(hwnd_, TBPF_NOPROGRESS);
      return;
    }
    // The value first: set in the no-progress state it would switch to normal.
    barra_->SetProgressValue(hwnd_, static_cast<ULONGLONG>(std::lround(fraccion_ * 1000)), 1000);
    barra_->SetProgressState(hwnd_, tarea_ == EstadoTarea::en_pausa ? TBPF_PAUSED
                                    : tarea_ == EstadoTarea::error  ? TBPF_ERROR
                                                                    : TBPF_NORMAL);
  }

  void en_hilo() const {
    // An assert, so it checks only in builds without NDEBUG.
    assert(std::this_thread::get_id() == hilo_ && "Ventana used outside the GUI thread");
  }

  // A canvas length in the screen's pixels.
  int px(double v) const { return redondea(v * escala_); }

  // One scale for the whole canvas (picture, boxes, lines, buttons and fonts alike),
  // so that the layout keeps its proportions at any DPI: the screen's DPI over 96,
  // as large as the work area lets the window be, never below 1.
  double escala_para(int ancho, int alto) const {
    // At 144 DPI this starts at 1.5. With a canvas of 1000 x 700 and 1900 x 1000 pixels free
    // inside the frame, the limits are 1.9 and 1.43, so the scale becomes 1.43. If the work area
    // cannot be read, the DPI alone decides.
    double e = dpi_ / 96.0;
    RECT area{};
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0) && ancho > 0 && alto > 0) {
      RECT marco{0, 0, 0, 0};
      AdjustWindowRectEx(&marco, ESTILO_FIJO, FALSE, 0);
      const double libre_w = (area.right - area.left) - (marco.right - marco.left);
      const double libre_h = (area.bottom - area.top) - (marco.bottom - marco.top);
      e = std::min({e, libre_w / ancho, libre_h / alto});
    }
    // On a screen smaller than the canvas the scale stays at 1 and the window exceeds the work
    // area.
    return std::max(e, 1.0);
  }

  // Calls after destruction are dropped: late timers and events may still try.
  bool vivo() const {
    en_hilo();
    return hwnd_ != nullptr;
  }

  // Sets the client area to w x h, and the outer top-left corner to `pos` (as Tk's
  // "wm geometry +X+Y" places the frame).
  void ajusta(int w, int h, std::optional<POINT> pos, UINT banderas) {
    RECT r{0, 0, w, h};
    DWORD estilo = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
    DWORD ext = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
    // Converts the wanted client size into the outer size for the current style, since
    // SetWindowPos takes the outer one.
    AdjustWindowRectEx(&r, estilo, FALSE, ext);
    UINT b = banderas | SWP_NOZORDER | SWP_NOACTIVATE | (pos ? 0 : SWP_NOMOVE);
    SetWindowPos(hwnd_, nullptr, pos ? pos->x : 0, pos ? pos->y : 0, r.right - r.left, r.bottom - r.top, b);
    // A menu-less window whose caption wraps would lose client height: check and fix.
    RECT c;
    GetClientRect(hwnd_, &c);
    // If 200 client rows were wanted and 190 resulted, the outer height grows by 10. A minimized
    // window is skipped because its client area says nothing about the restored size.
    if (!IsIconic(hwnd_) && (c.right != w || c.bottom != h)) {
      RECT v;
      GetWindowRect(hwnd_, &v);
      SetWindowPos(hwnd_, nullptr, 0, 0, (v.right - v.left) + (w - c.right), (v.bottom - v.top) + (h - c.bottom),
                   SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    }
  }

  // Returns a cached font that the window owns until its destructor; callers must not delete it.
  HFONT fuente(const Letra& l) {
    auto clave = std::tuple(l.familia, l.puntos, l.negrita);
    auto it = fuentes_.find(clave);
    if (it != fuentes_.end()) return it->second;
    // Points become pixels at 96 DPI times the canvas's scale (the screen's DPI
    // when the window fits), as everything else on it; negative sizes are canvas
    // pixels already.
    int alto = l.puntos > 0 ? -redondea(l.puntos * 96.0 * escala_ / 72.0) : -px(-l.puntos);
    HFONT f = CreateFontW(alto, 0, 0, 0, l.negrita ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                          ancho_de_utf8(l.familia).c_str());
    if (f == nullptr) f = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    fuentes_.emplace(clave, f);
    return f;
  }

  // Ids are positions in items_ plus one. They stay valid because items are never removed, but a
  // pointer to an Item may dangle after this push.
  IdItem nuevo(Item it) {
    items_.push_back(std::move(it));
    Item& i = items_.back();
    i.caja = caja(i);
    InvalidateRect(hwnd_, &i.caja, FALSE);
    pide_repick();
    return static_cast<IdItem>(items_.size());
  }

  Item* busca(IdItem id) {
    if (id < 1 || static_cast<std::size_t>(id) > items_.size()) return nullptr;
    return &items_[static_cast<std::size_t>(id - 1)];
  }

  // Unknown ids are ignored, as Tk ignores them.
  template <typename F>
  void cambia(IdItem id, F&& f) {
    if (!vivo()) return;
    Item* it = busca(id);
    if (it == nullptr) return;
    // The change is made on a copy so that a failed colour or type check leaves the item intact.
    Item copia = *it;
    f(copia);  // may throw: the item stays as it was
    *it = std::move(copia);
    // Both the old box and the new one are invalidated: the first erases what was there, the
    // second draws the result.
    InvalidateRect(hwnd_, &it->caja, FALSE);
    it->caja = caja(*it);
    InvalidateRect(hwnd_, &it->caja, FALSE);
    pide_repick();
  }

  // The text's block: its lines' extent, placed by its anchor.
  RECT caja_texto(const Item& it) {
    RECT m{0, 0, 0, 0};
    HGDIOBJ antes = SelectObject(medida_, it.fuente);
    // Empty text is measured as one space, so it keeps the height of a line while its width is set
    // to 0.
    std::wstring t = it.texto.empty() ? L" " : it.texto;
    DrawTextW(medida_, t.c_str(), static_cast<int>(t.size()), &m, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS | DT_LEFT);
    SelectObject(medida_, antes);
    int w = it.texto.empty() ? 0 : m.right;
    int h = m.bottom;
    int x = px(it.x1), y = px(it.y1);
    switch (it.ancla) {
      case Ancla::nw: break;
      case Ancla::ne: x -= w; break;
      // Centring uses integer halves: a block 51 pixels wide centred at 100 starts at 100 - 25 =
      // 75.
      case Ancla::w: y -= h / 2; break;
      case Ancla::centro:
        x -= w / 2;
        y -= h / 2;
        break;
    }
    return RECT{x, y, x + w, y + h};
  }

  // Fill from x1 to x2 (at least one pixel, as Tk); the outline centred on the
  // edges x1 and x2 - 1.
  RECT caja_relleno(const Item& it) const {
    // Corners may come in either order. A rectangle whose two x values are both 10 still covers
    // pixels 10 to 11.
    int x1 = px(std::min(it.x1, it.x2)), x2 = px(std::max(it.x1, it.x2));
    int y1 = px(std::min(it.y1, it.y2)), y2 = px(std::max(it.y1, it.y2));
    return RECT{x1, y1, std::max(x2, x1 + 1), std::max(y2, y1 + 1)};
  }

  // Outline and line widths in the screen's pixels: at least one.
  int grosor(int g) const { return g <= 0 ? 0 : std::max(1, px(g)); }

  // Has to cover every pixel that pinta draws for the item. A box that is too small would leave
  // remains behind when the item moves or changes.
  RECT caja(const Item& it) {
    switch (it.tipo) {
      case Tipo::rectangulo: {
        RECT r = caja_relleno(it);
        int g = grosor(it.grosor);
        InflateRect(&r, g, g);
        return r;
      }
      case Tipo::linea: {
        RECT r{px(std::min(it.x1, it.x2)), px(std::min(it.y1, it.y2)), px(std::max(it.x1, it.x2)),
               px(std::max(it.y1, it.y2))};
        InflateRect(&r, 2 + grosor(1), 2 + grosor(1));
        return r;
      }
      case Tipo::texto: {
        RECT r = caja_texto(it);
        InflateRect(&r, 2, 1);  // italics and ClearType fringes
        return r;
      }
      case Tipo::imagen: {
        int x = px(it.x1), y = px(it.y1);
        return RECT{x, y, x + it.imagen->ancho, y + it.imagen->alto};
      }
    }
    return RECT{};
  }

  // Tk's distance from a point to an item, both in canvas pixels; within CERCA it
  // is "over" it.
  double distancia(Item& it, double px, double py) {
    switch (it.tipo) {
      case Tipo::rectangulo: {
        // The outline lies half outside the edge, so it widens the area that can be hit.
        double m = it.c_contorno ? it.grosor / 2.0 : 0.0;
        double x1 = std::min(it.x1, it.x2) - m, x2 = std::max(it.x1, it.x2) + m;
        double y1 = std::min(it.y1, it.y2) - m, y2 = std::max(it.y1, it.y2) + m;
        if (px >= x1 && px < x2 && py >= y1 && py < y2) {
          // An empty rectangle is hit only on its outline.
          if (it.c_relleno || !it.c_contorno) return 0.0;
          // Distance inward to the inner side of the outline. For edges 0 to 100 and thickness 2,
          // the outer side is at -1; a pointer at x = 5 gives 6 - 2 = 4, too far to count.
          double d = std::min({px - x1, x2 - px, py - y1, y2 - py}) - it.grosor;
          return std::max(d, 0.0);
        }
        return distancia_a_caja(px, py, x1, y1, x2, y2);
      }
      case Tipo::linea: {
        double dx = it.x2 - it.x1, dy = it.y2 - it.y1;
        double l2 = dx * dx + dy * dy;
        // Position of the nearest point along the segment, clamped to its ends; a segment of zero
        // length uses its start and avoids dividing by zero. For the line (0,0) to (10,0), the
        // pointer (12,1) gives t = 1 and a distance of about 1.74 after subtracting the half
        // width.
        double t = l2 > 0 ? std::clamp(((px - it.x1) * dx + (py - it.y1) * dy) / l2, 0.0, 1.0) : 0.0;
        return std::max(std::hypot(px - (it.x1 + t * dx), py - (it.y1 + t * dy)) - 0.5, 0.0);
      }
      case Tipo::texto: {
        // Far beyond CERCA, so empty text never receives the pointer.
        if (it.texto.empty()) return 1e9;
        RECT r = caja_texto(it);
        const double e = escala_;
        // Right and bottom are exclusive in a RECT, so the last covered pixel is one less.
        return distancia_a_caja(px, py, r.left / e, r.top / e, (r.right - 1) / e, (r.bottom - 1) / e);
      }
      case Tipo::imagen: {
        RECT r = caja(it);
        const double e = escala_;
        return distancia_a_caja(px, py, r.left / e, r.top / e, (r.right - 1) / e, (r.bottom - 1) / e);
      }
    }
    return 1e9;
  }

  // The topmost visible item under the pointer (in the screen's pixels), or 0.
  int encima(POINT p) {
    const double x = p.x / escala_, y = p.y / escala_;
    // Goes backwards because later items are painted on top. Bindings are not consulted: an
    // unbound item covers the ones beneath it.
    for (std::size_t i = items_.size(); i-- > 0;) {
      Item& it = items_[i];
      if (it.visible && distancia(it, x, y) <= CERCA) return static_cast<int>(i + 1);
    }
    return 0;
  }

  void dispara(int id, Suceso s) {
    auto it = enlaces_.find({id, static_cast<int>(s)});
    if (it == enlaces_.end() || !it->second) return;
    // A copy: the callable may rebind its own item while it runs.
    std::function<void()> f = it->second;
    protegido("suceso", f);
  }

  // Tk's choice of the "current" item (tkCanvas.c, PickCurrentItem): a leave for
  // the old item, an enter for the new one; while the button is down the pressed
  // item keeps the release, and entering others waits for the button to go up.
  void elige_actual(bool boton) {
    // Stops a nested pick, for instance when the leave callable opens a dialog whose loop delivers
    // more mouse messages.
    if (eligiendo_) return;
    int nuevo = punto_ ? encima(*punto_) : 0;
    // With the grab set the work goes on even for the same item, so returning to the pressed item
    // with the button down fires its enter again.
    if (nuevo == actual_ && !agarrado_) return;
    if (!boton) agarrado_ = false;
    // Press item 3 and drag to item 5: 3 gets its leave, the grab is set and actual_ stays 3. The
    // release goes to 3; the pick after it, with the button up, sends 3 another leave and 5 its
    // enter.
    if (nuevo != actual_ && actual_ != 0 && !agarrado_) {
      eligiendo_ = true;
      dispara(actual_, Suceso::sale);
      eligiendo_ = false;
      // The leave callable may have closed the window, or moved and hidden items, so the window is
      // checked and the item picked again.
      if (hwnd_ == nullptr) return;
      nuevo = punto_ ? encima(*punto_) : 0;
    }
    if (nuevo != actual_ && boton) {
      agarrado_ = true;
      return;
    }
    agarrado_ = false;
    actual_ = nuevo;
    if (actual_ != 0) dispara(actual_, Suceso::entra);
  }

  void pide_repick() {
    // Many changes in a row share one posted message, so the pick runs once after them and not in
    // the middle of a series of edits.
    if (repick_pendiente_ || hwnd_ == nullptr) return;
    repick_pendiente_ = true;
    PostMessageW(hwnd_, MSG_REPICK, 0, 0);
  }

  HCURSOR cursor_actual() const {
    return LoadCursorW(nullptr, MAKEINTRESOURCEW(mano_ ? 32649 : 32512));  // IDC_HAND, IDC_ARROW
  }

  // One Win32 timer for the earliest due callable; due ones go through a posted
  // message so that 0 ms does not wait for SetTimer's floor.
  void programa() {
    if (hwnd_ == nullptr) return;
    // There is a single system timer, so it is always set again from the head of the map.
    KillTimer(hwnd_, ID_TEMPORIZADOR);
    if (temporizadores_.empty()) return;
    // Rounded up so that the timer does not fire a fraction of a millisecond early and find
    // nothing due.
    auto falta = std::chrono::ceil<std::chrono::milliseconds>(temporizadores_.begin()->first.first - Reloj::now());
    if (falta.count() <= 0) {
      if (!aviso_pendiente_) {
        aviso_pendiente_ = true;
        PostMessageW(hwnd_, MSG_TEMPORIZADORES, 0, 0);
      }
    } else {
      // Very long waits are capped; when the capped timer fires early, nothing is due and the rest
      // is scheduled again.
      SetTimer(hwnd_, ID_TEMPORIZADOR, static_cast<UINT>(std::min<long long>(falta.count(), 0x7ffffff0)), nullptr);
    }
  }

  // Runs the due callables in order of due time. Those armed meanwhile wait for the
  // next pass, as Tk's: a callable that re-arms itself at 0 ms cannot starve the
  // window.
  void ejecuta_temporizadores() {
    // Arming numbers up to this one belong to the current pass. If the last was 7, a callable that
    // re-arms itself gets 8 and waits for the message programa posts.
    std::uint64_t limite = ultimo_temporizador_;
    while (hwnd_ != nullptr) {
      auto ahora = Reloj::now();
      // The map is sorted by due time, so the first old entry is the earliest; if it is not due
      // yet, no other old one is.
      auto it = std::find_if(temporizadores_.begin(), temporizadores_.end(),
                             [&](const auto& e) { return e.first.second <= limite; });
      if (it == temporizadores_.end() || it->first.first > ahora) break;
      // Freed before it runs: the callable may arm new timers.
      std::function<void()> f = std::move(it->second);
      temporizadores_.erase(it);
      protegido("temporizador", f);
    }
    programa();
  }

  void asegura_buffer(int w, int h) {
    // The buffer is rebuilt only when the client size changes. New contents are undefined, which
    // does no harm because each paint fills the zone it then copies.
    if (buffer_dc_ != nullptr && buffer_w_ == w && buffer_h_ == h) return;
    suelta_buffer();
    HDC pantalla = GetDC(hwnd_);
    buffer_dc_ = CreateCompatibleDC(pantalla);
    // Made compatible with the window's DC: a fresh memory DC holds a monochrome bitmap and would
    // give a monochrome buffer.
    buffer_ = CreateCompatibleBitmap(pantalla, std::max(w, 1), std::max(h, 1));
    ReleaseDC(hwnd_, pantalla);
    buffer_antes_ = SelectObject(buffer_dc_, buffer_);
    buffer_w_ = w;
    buffer_h_ = h;
  }

  void suelta_buffer() {
    if (buffer_dc_ == nullptr) return;
    // A bitmap cannot be deleted while selected in a DC, so the original one goes back first.
    SelectObject(buffer_dc_, buffer_antes_);
    DeleteObject(buffer_);
    DeleteDC(buffer_dc_);
    buffer_dc_ = nullptr;
  }

  static void rellena(HDC dc, const RECT& r, COLORREF c) {
    SetDCBrushColor(dc, c);
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
  }

  // Everything that touches `zona`, in creation order.
  void pinta(HDC dc, const RECT& zona) {
    HRGN recorte = CreateRectRgnIndirect(&zona);
    SelectClipRgn(dc, recorte);
    // SelectClipRgn keeps its own copy, so the region can be deleted at once.
    DeleteObject(recorte);
    RECT cliente;
    GetClientRect(hwnd_, &cliente);
    rellena(dc, cliente, fondo_ventana_);
    if (fondo_lienzo_) rellena(dc, RECT{0, 0, px(lienzo_w_), px(lienzo_h_)}, *fondo_lienzo_);
    SetBkMode(dc, TRANSPARENT);
    HDC imagenes = nullptr;
    for (const Item& it : items_) {
      RECT x;
      if (!it.visible || !IntersectRect(&x, &it.caja, &zona)) continue;
      switch (it.tipo) {
        case Tipo::rectangulo: {
          RECT r = caja_relleno(it);
          if (it.c_relleno) rellena(dc, r, *it.c_relleno);
          if (it.c_contorno && it.grosor > 0) {
            int g = grosor(it.grosor), a = g / 2;
            // `f` is the outer side and `d` the hollow. For r = 10,10,50,40 and g = 3, a is 1, f =
            // 9,9,51,41 and d = 12,12,48,38: the left band covers 9 to 11, centred on 10, and the
            // right one 48 to 50, centred on 49.
            RECT f{r.left - a, r.top - a, r.right - 1 - a + g, r.bottom - 1 - a + g};
            RECT d{f.left + g, f.top + g, f.right - g, f.bottom - g};
            // When the outline is so thick that no hollow remains, one filled block replaces the
            // four bands.
            if (d.right <= d.left || d.bottom <= d.top) {
              rellena(dc, f, *it.c_contorno);
            } else {
              rellena(dc, RECT{f.left, f.top, f.right, d.top}, *it.c_contorno);
              rellena(dc, RECT{f.left, d.bottom, f.right, f.bottom}, *it.c_contorno);
              rellena(dc, RECT{f.left, d.top, d.left, d.bottom}, *it.c_contorno);
              rellena(dc, RECT{d.right, d.top, f.right, d.bottom}, *it.c_contorno);
            }
          }
          break;
        }
        case Tipo::linea: {
          if (!it.c_relleno) break;
          HPEN pluma = grosor(1) > 1 ? CreatePen(PS_SOLID, grosor(1), *it.c_relleno) : nullptr;
          // A one-pixel line uses the stock pen, coloured below, and saves creating a pen; thicker
          // ones need their own, deleted only after it is deselected.
          HGDIOBJ antes = SelectObject(dc, pluma != nullptr ? pluma : GetStockObject(DC_PEN));
          SetDCPenColor(dc, *it.c_relleno);
          MoveToEx(dc, px(it.x1), px(it.y1), nullptr);
          LineTo(dc, px(it.x2), px(it.y2));
          if (pluma == nullptr) SetPixel(dc, px(it.x2), px(it.y2), *it.c_relleno);  // X draws the last point too
          SelectObject(dc, antes);
          if (pluma != nullptr) DeleteObject(pluma);
          break;
        }
        case Tipo::texto: {
          if (!it.c_relleno || it.texto.empty()) break;
          RECT r = caja_texto(it);
          HGDIOBJ antes = SelectObject(dc, it.fuente);
          SetTextColor(dc, *it.c_relleno);
          DrawTextW(dc, it.texto.c_str(), static_cast<int>(it.texto.size()), &r,
                    DT_NOPREFIX | DT_EXPANDTABS | DT_LEFT | DT_NOCLIP);
          SelectObject(dc, antes);
          break;
        }
        case Tipo::imagen: {
          // Created at the first picture in the zone and shared by the following ones. Each bitmap
          // is deselected after use because it cannot be selected into two DCs at once.
          if (imagenes == nullptr) imagenes = CreateCompatibleDC(dc);
          HGDIOBJ antes = SelectObject(imagenes, it.imagen->dib);
          int w = it.imagen->ancho, h = it.imagen->alto;
          if (it.imagen->opaca) {
            BitBlt(dc, it.caja.left, it.caja.top, w, h, imagenes, 0, 0, SRCCOPY);
          } else {
            BLENDFUNCTION bf{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
            AlphaBlend(dc, it.caja.left, it.caja.top, w, h, imagenes, 0, 0, w, h, bf);
          }
          SelectObject(imagenes, antes);
          break;
        }
      }
    }
    if (imagenes != nullptr) DeleteDC(imagenes);
    SelectClipRgn(dc, nullptr);
  }

  void al_pintar() {
    PAINTSTRUCT ps;
    // BeginPaint and EndPaint run even for an empty client area: they validate the region, and
    // without them Windows would keep sending WM_PAINT.
    HDC dc = BeginPaint(hwnd_, &ps);
    RECT c;
    GetClientRect(hwnd_, &c);
    if (c.right > 0 && c.bottom > 0) {
      asegura_buffer(c.right, c.bottom);
      pinta(buffer_dc_, ps.rcPaint);
      BitBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
             ps.rcPaint.bottom - ps.rcPaint.top, buffer_dc_, ps.rcPaint.left, ps.rcPaint.top, SRCCOPY);
    }
    EndPaint(hwnd_, &ps);
  }

  static LRESULT CALLBACK escape_es_no(int codigo, WPARAM w, LPARAM l) {
    const MSG* m = reinterpret_cast<const MSG*>(l);
    if (codigo == MSGF_DIALOGBOX && m != nullptr && m->message == WM_KEYDOWN && m->wParam == VK_ESCAPE) {
      // The key message is addressed to the focused button, so its root ancestor is the box
      // itself. The posted command is what a click on No sends, and returning TRUE swallows the
      // key.
      if (HWND caja = GetAncestor(m->hwnd, GA_ROOT)) {
        PostMessageW(caja, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
        return TRUE;
      }
    }
    return CallNextHookEx(nullptr, codigo, w, l);
  }

  static std::optional<Tecla> tecla_de(WPARAM w) {
    switch (w) {
      // GetKeyState sets the high bit while the key is down, which makes the value negative.
      case VK_TAB: return GetKeyState(VK_SHIFT) < 0 ? Tecla::tab_atras : Tecla::tab;
      case VK_RETURN: return Tecla::intro;
      case VK_SPACE: return Tecla::espacio;
      default: return std::nullopt;
    }
  }

  static POINT punto_de(LPARAM l) {
    // The halves are signed: with the mouse captured, a pointer left of the window arrives as
    // 0xFFFB and has to be read as -5.
    return POINT{static_cast<short>(LOWORD(static_cast<DWORD_PTR>(l))),
                 static_cast<short>(HIWORD(static_cast<DWORD_PTR>(l)))};
  }

  LRESULT mensaje(UINT m, WPARAM w, LPARAM l) {
    if (m == boton_creado_ && boton_creado_ != 0) {
      // A new button (Explorer started again): a new object for it, and the work
      // shown again.
      boton_listo_ = true;
      if (barra_ != nullptr) barra_->Release();
      barra_ = nullptr;
      aplica_tarea();
      return 0;
    }
    switch (m) {
      case WM_GETOBJECT:
        // Compared as 32 bits: the system sends a DWORD in a 64-bit LPARAM.
        if (static_cast<DWORD>(l) == static_cast<DWORD>(OBJID_CLIENT)) return objeto_accesible(w);
        break;
      case WM_SETFOCUS:
        // The system told readers the window has the focus; the button does.
        if (acc_ != nullptr) {
          for (std::size_t i = 0; i < accesibles_.size(); ++i) {
            if (accesibles_[i].foco) NotifyWinEvent(EVENT_OBJECT_FOCUS, hwnd_, OBJID_CLIENT, static_cast<LONG>(i + 1));
          }
        }
        break;
      case MSG_ACCION: {
        std::vector<std::function<void()>> pendientes = std::move(acciones_);
        acciones_.clear();
        for (std::function<void()>& f : pendientes) {
          if (hwnd_ == nullptr) break;
          protegido("accesible", f);
        }
        return 0;
      }
      case WM_ERASEBKGND:
        return 1;  // everything is painted from the buffer: no flicker
      case WM_PAINT:
        al_pintar();
        return 0;
      case WM_SETCURSOR:
        if (LOWORD(static_cast<DWORD_PTR>(l)) == HTCLIENT) {
          SetCursor(cursor_actual());
          return TRUE;
        }
        break;
      case WM_MOUSEMOVE:
        if (!dentro_) {
          TRACKMOUSEEVENT t{sizeof(t), TME_LEAVE, hwnd_, 0};
          TrackMouseEvent(&t);
          dentro_ = true;
        }
        punto_ = punto_de(l);
        elige_actual(boton_);
        return 0;
      case WM_MOUSELEAVE:
        dentro_ = false;
        if (!boton_) {
          punto_.reset();
          elige_actual(false);
        }
        return 0;
      case WM_LBUTTONDOWN:
        punto_ = punto_de(l);
        elige_actual(false);
        if (hwnd_ == nullptr) return 0;
        boton_ = true;
        SetCapture(hwnd_);
        return 0;
      case WM_LBUTTONUP: {
        if (!boton_) return 0;
        boton_ = false;
        // Before the callable runs: it may open a modal dialog.
        ReleaseCapture();
        int id = actual_;
        if (id != 0) dispara(id, Suceso::suelta);
        if (hwnd_ == nullptr) return 0;
        punto_ = punto_de(l);
        elige_actual(false);
        return 0;
      }
      case WM_KEYDOWN:
        // Bit 30: the key was already down, an auto-repeat. A held Enter or space
        // presses once (a held Tab goes on moving the focus).
        if ((static_cast<DWORD_PTR>(l) & (DWORD_PTR{1} << 30)) != 0 && (w == VK_RETURN || w == VK_SPACE)) return 0;
        if (std::optional<Tecla> t = tecla_de(w); t && teclas_) {
          std::function<void(Tecla)> f = teclas_;
          protegido("tecla", [&] { f(*t); });
          return 0;
        }
        break;
      case WM_CAPTURECHANGED:
        if (reinterpret_cast<HWND>(l) != hwnd_) boton_ = false;
        return 0;
      case WM_TIMER:
        if (w == ID_TEMPORIZADOR) {
          KillTimer(hwnd_, ID_TEMPORIZADOR);
          ejecuta_temporizadores();
          return 0;
        }
        break;
      case MSG_TEMPORIZADORES:
        aviso_pendiente_ = false;
        ejecuta_temporizadores();
        return 0;
      case MSG_REPICK:
        repick_pendiente_ = false;
        if (punto_) elige_actual(boton_);
        return 0;
      case MSG_AVISO:
        // Cleared first: a wake that comes while the function runs posts another.
        avisado_ = false;
        if (al_avisar_) {
          std::function<void()> f = al_avisar_;
          f();
        }
        return 0;
      case WM_DESTROY:
        // The close button lands here too.
        hwnd_aviso_ = nullptr;
        hwnd_ = nullptr;
        al_avisar_ = nullptr;
        temporizadores_.clear();
        enlaces_.clear();
        teclas_ = nullptr;
        acciones_.clear();
        accesibles_.clear();
        // Readers still holding the object get "not connected" from now on.
        suelta_accesible();
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd_, m, w, l);
  }

  static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
      auto* v = static_cast<VentanaWin32*>(cs->lpCreateParams);
      v->hwnd_ = h;
      v->hwnd_aviso_ = h;
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(v));
    }
    auto* v = reinterpret_cast<VentanaWin32*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (v == nullptr || v->hwnd_ != h) return DefWindowProcW(h, m, w, l);
    if (m == WM_NCDESTROY) SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    return v->mensaje(m, w, l);
  }

  std::thread::id hilo_;
  HWND hwnd_ = nullptr;
  bool com_ = false;
  bool mostrada_ = false;
  int dpi_ = 96;
  double escala_ = 1.0;  // screen pixels per canvas pixel, set with the canvas
  HDC medida_ = nullptr;
  COLORREF fondo_ventana_ = RGB(255, 255, 255);
  std::optional<COLORREF> fondo_lienzo_;
  int lienzo_w_ = 0, lienzo_h_ = 0;
  std::vector<Item> items_;
  std::map<std::tuple<std::string, int, bool>, HFONT> fuentes_;
  std::vector<HICON> iconos_;
  std::map<std::pair<IdItem, int>, std::function<void()>> enlaces_;
  std::function<void(Tecla)> teclas_;
  // Pointer state, as Tk's canvas keeps it.
  std::optional<POINT> punto_;
  int actual_ = 0;
  bool agarrado_ = false;
  bool boton_ = false;
  bool eligiendo_ = false;
  bool dentro_ = false;
  bool mano_ = false;
  bool repick_pendiente_ = false;
  // Due time and arming order.
  std::map<std::pair<Reloj::time_point, std::uint64_t>, std::function<void()>> temporizadores_;
  std::uint64_t ultimo_temporizador_ = 0;
  bool aviso_pendiente_ = false;
  std::function<void()> al_avisar_;
  // What another thread's wake is posted to (the window's handle while it lives),
  // and whether one is posted and not yet served.
  std::atomic<HWND> hwnd_aviso_{nullptr};
  std::atomic<bool> avisado_{false};
  HDC buffer_dc_ = nullptr;
  HBITMAP buffer_ = nullptr;
  HGDIOBJ buffer_antes_ = nullptr;
  int buffer_w_ = 0, buffer_h_ = 0;
  // The taskbar button: its message, whether it exists, the work it shows.
  UINT boton_creado_ = 0;
  bool boton_listo_ = false;
  ITaskbarList3* barra_ = nullptr;
  std::function<void*()> crea_barra_;  // tests: instead of Explorer's
  EstadoTarea tarea_ = EstadoTarea::ninguno;
  double fraccion_ = 0;
  std::function<void(DWORD)> destella_;
  // What screen readers find, their object and the presses they asked for.
  std::vector<ElementoAccesible> accesibles_;
  Accesible* acc_ = nullptr;
  std::vector<std::function<void()>> acciones_;
};

// Throws for a window of another backend, so the test functions below cannot read a foreign
// object.
VentanaWin32& win32(Ventana& v) {
  auto* w = dynamic_cast<VentanaWin32*>(&v);
  if (w == nullptr) throw Error("no es una ventana Win32");
  return *w;
}

}  // namespace

std::unique_ptr<Ventana> crea_ventana() { return std::make_unique<VentanaWin32>(); }

// For tests only (declared where they use them).
void* win32_hwnd(Ventana& v) { return win32(v).hwnd(); }
std::string win32_item(Ventana& v, IdItem id, const std::string& que) { return win32(v).describe(id, que); }
std::uint32_t win32_pixel(Ventana& v, int x, int y) { return win32(v).pixel(x, y); }
std::optional<std::pair<int, int>> win32_puntero(Ventana& v) { return win32(v).puntero(); }
void win32_usa_barra_de_tareas(Ventana& v, std::function<void*()> crea) { win32(v).usa_barra(std::move(crea)); }
void win32_usa_destello(Ventana& v, std::function<void(unsigned long)> f) { win32(v).usa_destello(std::move(f)); }

}  // namespace tvh
