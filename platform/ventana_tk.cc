// Ventana on Tk 8.6 through its C API. Every command that carries text is built
// as a list of Tcl objects and run with Tcl_EvalObjv, so player texts and paths
// (spaces, brackets, $, braces, accents) never pass through the script parser.
#include <tk.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/ventana.h"

namespace tvh {
namespace {

// Draws the window by turning each operation into a Tcl command run in a single interpreter.
// Callbacks stay in C++ containers keyed by integers: Tcl holds a short script such as "tvh_suceso
// 7 2", and the commands registered by the constructor use those numbers to find the callable and
// run it. The destruction flag is shared by all of it: once the root's <Destroy> binding sets it,
// the window methods do nothing and the loop ends. The canvas has to be created before items are.
// Icons take a separate path, decoded here from .ico bytes into Tk photos.
constexpr const char* LIENZO = ".c";

const char* nombre_ancla(Ancla a) {
  switch (a) {
    case Ancla::nw: return "nw";
    case Ancla::ne: return "ne";
    case Ancla::w: return "w";
    case Ancla::centro: return "center";
  }
  return "nw";
}

const char* secuencia(Suceso s) {
  switch (s) {
    case Suceso::entra: return "<Enter>";
    case Suceso::sale: return "<Leave>";
    case Suceso::suelta: return "<ButtonRelease-1>";
  }
  return "<Enter>";
}

// These overloads let Orden take mixed C++ values as words. A new Tcl object starts with a
// reference count of zero, so whoever receives it must take a reference; Orden::pon does that. The
// string overload passes the length, so the text needs no terminator.
Tcl_Obj* obj(const std::string& s) { return Tcl_NewStringObj(s.data(), static_cast<int>(s.size())); }
Tcl_Obj* obj(const char* s) { return Tcl_NewStringObj(s, -1); }
Tcl_Obj* obj(double d) { return Tcl_NewDoubleObj(d); }
Tcl_Obj* obj(int i) { return Tcl_NewIntObj(i); }
Tcl_Obj* obj(Tcl_Obj* o) { return o; }

// One command as a list of words, each kept alive while it runs.
class Orden {
 public:
  // The fold over the comma operator runs left to right, so the words keep the order in which they
  // were written.
  template <typename... T>
  explicit Orden(T&&... palabras) {
    (pon(std::forward<T>(palabras)), ...);
  }
  ~Orden() {
    for (Tcl_Obj* o : palabras_) Tcl_DecrRefCount(o);
  }
  // A copy would hold the same raw pointers without having counted them, and the two destructors
  // would release each word twice.
  Orden(const Orden&) = delete;
  Orden& operator=(const Orden&) = delete;

  template <typename T>
  Orden& pon(T&& v) {
    Tcl_Obj* o = obj(std::forward<T>(v));
    // Tcl_EvalObjv requires its caller to hold a reference to every word. This one is released in
    // the destructor, after the command has run.
    Tcl_IncrRefCount(o);
    palabras_.push_back(o);
    return *this;
  }
  int n() const { return static_cast<int>(palabras_.size()); }
  Tcl_Obj* const* v() const { return palabras_.data(); }

 private:
  std::vector<Tcl_Obj*> palabras_;
};

// Builds Tk's font description as a real list, so a family with spaces stays one element: "DejaVu
// Sans", 10 and bold become {DejaVu Sans} 10 bold. A positive size means points. The result
// carries no reference yet; the Orden that receives it takes one.
Tcl_Obj* lista_letra(const std::string& familia, const Letra& l) {
  Tcl_Obj* o = Tcl_NewListObj(0, nullptr);
  Tcl_ListObjAppendElement(nullptr, o, obj(familia));
  Tcl_ListObjAppendElement(nullptr, o, obj(l.puntos));
  if (l.negrita) Tcl_ListObjAppendElement(nullptr, o, obj("bold"));
  return o;
}

// Changes ASCII letters alone. The bytes of multi-byte UTF-8 characters fall outside A-Z and pass
// through untouched.
std::string minusculas(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Three bytes become four characters, with '=' filling in for bytes missing at the end. The single
// byte "M" (77) gives indices 19 and 16 and then two fillers: "TQ==". Empty input gives an empty
// string.
std::string base64(const std::string& b) {
  static const char tabla[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  r.reserve((b.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < b.size(); i += 3) {
    // The cast to an unsigned byte comes first because char may be signed; a byte of 0x80 or more
    // would otherwise spread its sign over the upper bits.
    std::uint32_t v = static_cast<std::uint8_t>(b[i]) << 16;
    if (i + 1 < b.size()) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i + 1])) << 8;
    if (i + 2 < b.size()) v |= static_cast<std::uint8_t>(b[i + 2]);
    r += tabla[(v >> 18) & 63];
    r += tabla[(v >> 12) & 63];
    r += i + 1 < b.size() ? tabla[(v >> 6) & 63] : '=';
    r += i + 2 < b.size() ? tabla[v & 63] : '=';
  }
  return r;
}

// --- .ico reading: Tk on X11 has no reader for it ---

std::uint32_t le16(const std::string& d, std::size_t p) {
  // Low byte first: 0x28 0x00 reads as 40. Neither this nor le32 and be32 check bounds, so callers
  // compare the size of the data with the offsets before reading.
  return static_cast<std::uint8_t>(d[p]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[p + 1])) << 8;
}
std::uint32_t le32(const std::string& d, std::size_t p) { return le16(d, p) | le16(d, p + 2) << 16; }
std::uint32_t be32(const std::string& d, std::size_t p) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(d[p + i]);
  return v;
}

// One decoded icon entry. Either `png` or `rgba` is filled, and `icono` chooses how to create the
// photo by whether `png` is empty.
struct ImagenIco {
  int ancho = 0;
  int alto = 0;
  std::string png;                 // the entry as stored, when it is a PNG
  std::vector<unsigned char> rgba;  // otherwise the decoded pixels, top row first
};

// A BMP DIB entry (1, 4, 8, 24 or 32 bits, uncompressed) with its AND mask.
bool lee_dib(const std::string& d, ImagenIco& im) {
  if (d.size() < 40) return false;
  std::uint32_t cab = le32(d, 0);
  auto ancho = static_cast<std::int32_t>(le32(d, 4));
  auto alto2 = static_cast<std::int32_t>(le32(d, 8));
  std::uint32_t bits = le16(d, 14);
  std::uint32_t compresion = le32(d, 16);
  std::uint32_t usados = le32(d, 32);
  bool arriba_abajo = alto2 < 0;
  // The stored height counts the colour rows and the mask rows together, so 64 means a picture 32
  // pixels high. A negative value marks rows stored top-down.
  std::int32_t alto = (alto2 < 0 ? -alto2 : alto2) / 2;
  // The 1024 limit on each side bounds the pixel buffer allocated below to 4 MiB, whatever the
  // header claims.
  if (cab < 40 || cab > d.size() || ancho <= 0 || ancho > 1024 || alto <= 0 || alto > 1024) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  // BI_BITFIELDS appears in some 32-bit icons with the usual BGRA masks.
  if (compresion != 0 && !(compresion == 3 && bits == 32)) return false;
  std::size_t paleta = 0;
  // A colour count of zero means the full palette for the depth, so 4 bits give 16 entries. Depths
  // above 8 bits store pixels directly, and the palette size stays zero.
  if (bits <= 8) paleta = usados != 0 ? usados : (1u << bits);
  // With a 40-byte header, BI_BITFIELDS puts three 4-byte masks after it, which have to be
  // skipped. Longer headers already include them in their own size.
  std::size_t pos_paleta = cab + (compresion == 3 && cab == 40 ? 12 : 0);
  std::size_t pos_pixeles = pos_paleta + paleta * 4;
  auto w = static_cast<std::size_t>(ancho);
  auto h = static_cast<std::size_t>(alto);
  // Rows are padded to a multiple of 4 bytes. At 17 pixels of 4 bits, 68 bits round up to 96,
  // which is 12 bytes; the mask row for that width takes 4.
  std::size_t fila = (w * bits + 31) / 32 * 4;
  std::size_t fila_mascara = (w + 31) / 32 * 4;
  // Truncated pixel data rejects the entry, while a missing or short mask is tolerated and handled
  // after the pixels have been read.
  if (pos_pixeles + fila * h > d.size()) return false;
  std::size_t pos_mascara = pos_pixeles + fila * h;
  bool hay_mascara = pos_mascara + fila_mascara * h <= d.size();

  im.ancho = ancho;
  im.alto = alto;
  im.rgba.assign(w * h * 4, 0);
  bool alfa_propio = false;
  for (std::size_t y = 0; y < h; ++y) {
    std::size_t fy = arriba_abajo ? y : h - 1 - y;  // rows are stored bottom-up
    const auto* src = reinterpret_cast<const unsigned char*>(d.data() + pos_pixeles + fy * fila);
    for (std::size_t x = 0; x < w; ++x) {
      unsigned char* p = &im.rgba[(y * w + x) * 4];
      if (bits >= 24) {
        const unsigned char* s = src + x * (bits / 8);
        // The file stores blue, green, red; the buffer wants red first. Palette entries below are
        // swapped the same way.
        p[0] = s[2];
        p[1] = s[1];
        p[2] = s[0];
        p[3] = bits == 32 ? s[3] : 255;
        // One non-zero alpha byte anywhere is enough to trust the alpha channel of the whole
        // picture and ignore the mask.
        if (bits == 32 && s[3] != 0) alfa_propio = true;
      } else {
        std::size_t bit = x * bits;
        // Pixels are packed from the high bits down. At 4 bits, pixel 0 shifts by 4 and takes the
        // upper half of byte 0; pixel 1 shifts by 0 and takes the lower half.
        unsigned v = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        // A short palette can leave indices that point past its end. The check also keeps the
        // colour read below inside the area whose size was verified.
        if (v >= paleta) return false;
        const unsigned char* c = reinterpret_cast<const unsigned char*>(d.data() + pos_paleta + v * 4);
        p[0] = c[2];
        p[1] = c[1];
        p[2] = c[0];
        p[3] = 255;
      }
    }
  }
  // Old 32-bit icons leave alpha at zero and rely on the mask, as the others do.
  if (!alfa_propio && hay_mascara) {
    for (std::size_t y = 0; y < h; ++y) {
      std::size_t fy = arriba_abajo ? y : h - 1 - y;
      const auto* m = reinterpret_cast<const unsigned char*>(d.data() + pos_mascara + fy * fila_mascara);
      for (std::size_t x = 0; x < w; ++x) {
        // The mask has one bit per pixel, leftmost in the highest bit, and a set bit means
        // transparent. Its rows follow the same vertical order as the colour rows.
        bool transparente = (m[x / 8] >> (7 - x % 8)) & 1;
        im.rgba[(y * w + x) * 4 + 3] = transparente ? 0 : 255;
      }
    }
  } else if (!alfa_propio) {
    // With neither alpha nor mask, a 32-bit picture would be fully invisible, so it is made
    // opaque.
    for (std::size_t i = 3; i < im.rgba.size(); i += 4) im.rgba[i] = 255;
  }
  return true;
}

// Reads the 6-byte header (zero, type 1, count) and then 16-byte directory entries, each giving
// the size and offset of its data. Input that is not an icon yields an empty list, a cut-off
// directory ends the loop, and an unusable entry is skipped without losing the others.
std::vector<ImagenIco> lee_ico(const std::string& d) {
  std::vector<ImagenIco> r;
  if (d.size() < 6 || le16(d, 0) != 0 || le16(d, 2) != 1) return r;
  std::size_t n = le16(d, 4);
  for (std::size_t i = 0; i < n && 6 + 16 * (i + 1) <= d.size(); ++i) {
    std::size_t e = 6 + 16 * i;
    std::size_t tam = le32(d, e + 8);
    std::size_t pos = le32(d, e + 12);
    // Testing the offset first keeps the subtraction from wrapping, and comparing with what
    // remains avoids a sum `pos + tam` that could overflow.
    if (pos > d.size() || tam > d.size() - pos) continue;
    std::string datos = d.substr(pos, tam);
    ImagenIco im;
    if (datos.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
      if (datos.size() < 24) continue;
      // IHDR is the first chunk: 8 bytes of signature, 4 of length and 4 of type put the width at
      // offset 16 and the height at 20. PNG numbers are big-endian, unlike the rest of the icon.
      std::uint32_t ancho = be32(datos, 16);  // from IHDR
      std::uint32_t alto = be32(datos, 20);
      if (ancho == 0 || ancho > 1024 || alto == 0 || alto > 1024) continue;
      im.ancho = static_cast<int>(ancho);
      im.alto = static_cast<int>(alto);
      im.png = std::move(datos);
    } else if (!lee_dib(datos, im)) {
      continue;
    }
    r.push_back(std::move(im));
  }
  return r;
}

void avisa_fallo(const char* donde, const char* que) { std::fprintf(stderr, "tvh: %s: %s\n", donde, que); }

class VentanaTk final : public Ventana {
 public:
  VentanaTk() : hilo_(std::this_thread::get_id()), hilo_tcl_(Tcl_GetCurrentThread()) {
    // Tcl needs its encodings and library path before the first interpreter.
    static std::once_flag una;
    std::call_once(una, [] { Tcl_FindExecutable(nullptr); });
    interp_ = Tcl_CreateInterp();
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
      std::string motivo = Tcl_GetStringResult(interp_);
      Tcl_DeleteInterp(interp_);
      throw Error("No se puede abrir la ventana (" + motivo + ")");
    }
    Tcl_CreateObjCommand(interp_, "tvh_temporizador", &VentanaTk::cmd_temporizador, this, nullptr);
    Tcl_CreateObjCommand(interp_, "tvh_suceso", &VentanaTk::cmd_suceso, this, nullptr);
    Tcl_CreateObjCommand(interp_, "tvh_tecla", &VentanaTk::cmd_tecla, this, nullptr);
    Tcl_CreateObjCommand(interp_, "tvh_destruida", &VentanaTk::cmd_destruida, this, nullptr);
    try {
      // The root's tag is also on every child, hence the test of %W; closing by
      // the window manager passes through here too.
      guion("bind . <Destroy> {if {\"%W\" eq \".\"} tvh_destruida}");
      // Tk's default shows an error dialog; a launcher logs instead.
      guion("interp bgerror {} {apply {{m o} {puts stderr \"tvh: $m\"}}}");
      // The product speaks Spanish only, whatever the machine's LANG says; Tk's own
      // Spanish catalogue leaves the dialogs' "OK" in English.
      guion("::msgcat::mclocale es\n"
            "namespace eval ::tk {::msgcat::mcset es &OK &Aceptar}");
    } catch (...) {
      Tcl_DeleteInterp(interp_);
      throw;
    }
  }

  ~VentanaTk() override {
    if (!destruida_) Tcl_Eval(interp_, "destroy .");
    // A wake still queued would reach a window that is gone.
    Tcl_DeleteEvents(&VentanaTk::es_aviso_mio, this);
    Tcl_DeleteInterp(interp_);
  }

  VentanaTk(const VentanaTk&) = delete;
  VentanaTk& operator=(const VentanaTk&) = delete;

  std::string evalua_guion(const std::string& s) { return guion(s); }

  // --- Root window ---
  void titulo(const std::string& t) override {
    if (vivo()) ejecuta(Orden("wm", "title", ".", t));
  }

  void icono(const fs::path& ico) override {
    if (!vivo()) return;
    // Read as any file from outside is: a pipe or device in its place never holds
    // the start.
    std::string datos;
    try {
      datos = lee_fichero(ico);
    } catch (const Error& e) {
      throw Error("No se puede leer el icono " + ico.string() + " (" + e.what() + ")");
    }
    std::vector<ImagenIco> imagenes = lee_ico(datos);
    // Larger first: window managers take the first that fits when they must choose.
    std::stable_sort(imagenes.begin(), imagenes.end(),
                     [](const ImagenIco& a, const ImagenIco& b) { return a.ancho > b.ancho; });
    Orden orden("wm", "iconphoto", ".", "-default");
    std::vector<int> hechos;
    for (const ImagenIco& im : imagenes) {
      if (std::find(hechos.begin(), hechos.end(), im.ancho) != hechos.end()) continue;
      std::string nombre = "tvh_icono_" + std::to_string(im.ancho);
      try {
        if (!im.png.empty()) {
          ejecuta(Orden("image", "create", "photo", nombre, "-format", "png", "-data", base64(im.png)));
        } else {
          ejecuta(Orden("image", "create", "photo", nombre));
          Tk_PhotoHandle foto = Tk_FindPhoto(interp_, nombre.c_str());
          Tk_PhotoImageBlock bloque{};
          bloque.pixelPtr = const_cast<unsigned char*>(im.rgba.data());
          bloque.width = im.ancho;
          bloque.height = im.alto;
          bloque.pitch = im.ancho * 4;
          bloque.pixelSize = 4;
          bloque.offset[0] = 0;
          bloque.offset[1] = 1;
          bloque.offset[2] = 2;
          bloque.offset[3] = 3;
          if (foto == nullptr || Tk_PhotoPutBlock(interp_, foto, &bloque, 0, 0, im.ancho, im.alto,
                                                  TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
            continue;
          }
        }
      } catch (const Error&) {
        continue;  // one broken entry does not spoil the others
      }
      hechos.push_back(im.ancho);
      orden.pon(nombre);
    }
    if (hechos.empty()) throw Error("El icono " + ico.string() + " no tiene ninguna imagen utilizable");
    ejecuta(orden);
  }

  void tamano_fijo() override {
    if (vivo()) ejecuta(Orden("wm", "resizable", ".", 0, 0));
  }

  void color_fondo(const std::string& color) override {
    if (vivo()) ejecuta(Orden(".", "configure", "-background", color));
  }

  std::pair<int, int> pantalla() override {
    if (!vivo()) return {0, 0};
    return {entero(Orden("winfo", "screenwidth", ".")), entero(Orden("winfo", "screenheight", "."))};
  }

  void geometria(const std::string& g) override {
    if (vivo()) ejecuta(Orden("wm", "geometry", ".", g));
  }

  void minimiza() override {
    if (vivo()) ejecuta(Orden("wm", "iconify", "."));
  }

  void destruye() override {
    // The flag is not set here but by the <Destroy> binding during this command, the same path as
    // when the window manager closes the window.
    if (vivo()) ejecuta(Orden("destroy", "."));
  }

  bool existe() const override { return !destruida_; }

  // --- Canvas ---
  void lienzo(int ancho, int alto, const std::string& fondo) override {
    if (!vivo()) return;
    // Highlight ring and border would add to the requested size and shift the drawing area, so
    // both are zero.
    ejecuta(Orden("canvas", LIENZO, "-width", ancho, "-height", alto, "-background", fondo,
                  "-highlightthickness", 0, "-borderwidth", 0));
    ejecuta(Orden("pack", LIENZO));
  }

  IdItem rectangulo(double x1, double y1, double x2, double y2, const std::string& relleno,
                    const std::string& contorno, int grosor) override {
    // Tk numbers canvas items from 1, so the 0 returned after destruction matches no item.
    if (!vivo()) return 0;
    return nuevo(Orden(LIENZO, "create", "rectangle", x1, y1, x2, y2, "-fill", relleno, "-outline", contorno,
                       "-width", grosor),
                 false);
  }

  IdItem linea(double x1, double y1, double x2, double y2, const std::string& color) override {
    if (!vivo()) return 0;
    return nuevo(Orden(LIENZO, "create", "line", x1, y1, x2, y2, "-fill", color), false);
  }

  IdItem texto(double x, double y, const std::string& t, Ancla ancla, const std::string& color,
               const Letra& letra) override {
    if (!vivo()) return 0;
    return nuevo(Orden(LIENZO, "create", "text", x, y, "-text", t, "-anchor", nombre_ancla(ancla), "-fill", color,
                       "-font", lista_letra(familia(letra.familia), letra)),
                 true);
  }

  double ancho_texto(const std::string& t, const Letra& letra) override {
    if (!vivo()) return 0;
    return std::stod(ejecuta(Orden("font", "measure", lista_letra(familia(letra.familia), letra), t)));
  }

  IdItem imagen(double x, double y, const fs::path& png) override {
    if (!vivo()) return 0;
    const std::string que = "No se puede cargar la imagen " + png.string();
    // The bytes are read here, as any file from outside is, not by Tk's own open.
    std::string datos;
    try {
      datos = lee_fichero(png);
    } catch (const Error& e) {
      throw Error(que + " (" + e.what() + ")");
    }
    const std::string foto = ejecuta(Orden("image", "create", "photo", "-data", base64(datos)), que);
    return nuevo(Orden(LIENZO, "create", "image", x, y, "-image", foto, "-anchor", "nw"), true);
  }

  void cambia_texto(IdItem id, const std::string& t) override { configura(id, "-text", t); }
  void cambia_relleno(IdItem id, const std::string& color) override { configura(id, "-fill", color); }
  void cambia_contorno(IdItem id, const std::string& color) override { configura(id, "-outline", color); }

  void mueve(IdItem id, double x1, double y1, double x2, double y2) override {
    if (!vivo()) return;
    // Text and image items have one anchor point; Tk refuses four numbers for them.
    if (de_un_punto_.count(id) != 0) {
      ejecuta(Orden(LIENZO, "coords", id, x1, y1));
    } else {
      ejecuta(Orden(LIENZO, "coords", id, x1, y1, x2, y2));
    }
  }

  void muestra(IdItem id, bool visible) override { configura(id, "-state", visible ? "normal" : "hidden"); }

  void enlaza(IdItem id, Suceso s, std::function<void()> f) override {
    if (!vivo()) return;
    // One callable per item and event: binding the same pair again replaces the earlier one. An
    // empty callable is accepted, and cmd_suceso ignores it.
    enlaces_[{id, static_cast<int>(s)}] = std::move(f);
    Orden llamada("tvh_suceso", id, static_cast<int>(s));
    // The list doubles as a script. For item 7 and `suelta`, whose value is 2, Tk later runs
    // "tvh_suceso 7 2".
    Tcl_Obj* lista = Tcl_NewListObj(llamada.n(), llamada.v());
    ejecuta(Orden(LIENZO, "bind", id, secuencia(s), lista));
  }

  void teclas(std::function<void(Tecla)> f) override {
    if (!vivo()) return;
    teclas_ = std::move(f);
    // On "." every widget of the window sees them first; `break` keeps Tk's own
    // Tab traversal out. X sends Shift+Tab as ISO_Left_Tab.
    // X repeats a held key as a release and a press with the same time stamp
    // (Tk does not ask for X's detectable auto-repeat): such a press of Enter or
    // space is no new press. A held Tab goes on moving the focus, as elsewhere.
    guion("proc tvh_pulsa {k t n} {"
          "  if {[info exists ::tvh_suelta($k)] && abs($t - $::tvh_suelta($k)) <= 1} return;"
          "  tvh_tecla $n };"
          "bind . <Tab> {tvh_tecla 0; break}; bind . <Shift-Tab> {tvh_tecla 1; break};"
          "catch {bind . <ISO_Left_Tab> {tvh_tecla 1; break}};"
          "bind . <Return> {tvh_pulsa %K %t 2; break}; bind . <KP_Enter> {tvh_pulsa %K %t 2; break};"
          "bind . <space> {tvh_pulsa %K %t 3; break};"
          "bind . <KeyRelease-Return> {set ::tvh_suelta(%K) %t};"
          "bind . <KeyRelease-KP_Enter> {set ::tvh_suelta(%K) %t};"
          "bind . <KeyRelease-space> {set ::tvh_suelta(%K) %t}");
  }

  void cursor(const std::string& nombre) override {
    if (vivo()) ejecuta(Orden(LIENZO, "configure", "-cursor", nombre));
  }

  // --- Time and the loop ---
  void despues(int ms, std::function<void()> f) override {
    if (!vivo()) return;
    // Numbers start at 1 and grow with each timer. The callable is stored under its number before
    // Tcl learns of it, and cmd_temporizador removes it when the timer fires.
    int n = ++ultimo_temporizador_;
    temporizadores_[n] = std::move(f);
    Orden llamada("tvh_temporizador", n);
    // A negative delay is treated as zero, which still waits for the event loop rather than
    // running the callable inside this call.
    ejecuta(Orden("after", std::max(ms, 0), Tcl_NewListObj(llamada.n(), llamada.v())));
  }

  void bucle() override {
    // Each pass waits for one event and handles it. The flag is checked between events, so a
    // callback that destroys the window finishes before the loop ends.
    en_hilo();
    while (!destruida_) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  }

  void al_avisar(std::function<void()> f) override {
    en_hilo();
    al_avisar_ = std::move(f);
  }

  // Tcl's own way to wake another thread's loop: an event in that thread's queue
  // and an alert to its notifier, which otherwise sleeps.
  void avisa() override {
    if (avisado_.exchange(true)) return;
    auto* e = static_cast<EventoAviso*>(static_cast<void*>(Tcl_Alloc(sizeof(EventoAviso))));
    e->base.proc = &VentanaTk::al_evento_aviso;
    e->base.nextPtr = nullptr;
    e->ventana = this;
    Tcl_ThreadQueueEvent(hilo_tcl_, &e->base, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(hilo_tcl_);
  }

  // --- Dialogs ---
  std::string elige_carpeta(const std::string& titulo, const std::string& inicial) override {
    if (!vivo()) return "";
    return ejecuta(Orden("tk_chooseDirectory", "-title", titulo, "-initialdir", inicial, "-parent", ".",
                         "-mustexist", 0));
  }

  bool pregunta(const std::string& titulo, const std::string& mensaje) override {
    if (!vivo()) return false;
    // Tk's message box wraps at three inches, which cuts web addresses in two. A line
    // may be as wide as the launcher's window leaves room for beside the dialog's
    // icon; shorter messages keep their own width.
    guion("update idletasks");
    int ancho = std::max(entero(Orden("winfo", "width", ".")), entero(Orden("winfo", "reqwidth", ".")));
    int pulgada = entero(Orden("winfo", "pixels", ".", "1i"));
    ejecuta(Orden("option", "add", "*Dialog.msg.wrapLength", std::max(3 * pulgada, ancho - pulgada), "startupFile"));
    // Enter presses the button the dialog starts on: never yes by accident.
    return ejecuta(Orden("tk_messageBox", "-type", "yesno", "-default", "no", "-icon", "question", "-title", titulo,
                         "-message", mensaje, "-parent", ".")) == "yes";
  }

  // --- Beside the canvas ---
  // The X desktops Tk serves have no common taskbar progress, no attention call Tk
  // reaches and no screen-reader service for a canvas: kept only.
  void progreso_tarea(EstadoTarea /*estado*/, double /*fraccion*/) override { en_hilo(); }
  void pide_atencion() override { en_hilo(); }

  void al_frente() override {
    if (!vivo()) return;
    ejecuta(Orden("wm", "deiconify", "."));
    ejecuta(Orden("raise", "."));
    // A window manager may still keep the focus where the player is typing.
    ejecuta(Orden("focus", "-force", "."));
  }

  void accesibles(std::vector<ElementoAccesible> elementos) override {
    en_hilo();
    accesibles_ = std::move(elementos);
  }

 private:
  struct EventoAviso {
    Tcl_Event base;  // first: Tcl sees only this
    VentanaTk* ventana;
  };

  static int al_evento_aviso(Tcl_Event* e, int flags) {
    // Served with the window's events; a loop asking for others leaves it queued.
    if ((flags & TCL_WINDOW_EVENTS) == 0) return 0;
    VentanaTk* v = reinterpret_cast<EventoAviso*>(e)->ventana;
    // Cleared first: a wake that comes while the function runs queues another.
    v->avisado_ = false;
    if (v->al_avisar_ && !v->destruida_) {
      std::function<void()> f = v->al_avisar_;
      f();
    }
    return 1;
  }

  static int es_aviso_mio(Tcl_Event* e, ClientData yo) {
    return e->proc == &VentanaTk::al_evento_aviso && reinterpret_cast<EventoAviso*>(e)->ventana == yo ? 1 : 0;
  }

  // An assert, so builds with NDEBUG do not check the thread at all.
  void en_hilo() const {
    assert(std::this_thread::get_id() == hilo_ && "Ventana used outside the GUI thread");
  }

  // Calls after destruction are dropped: late timers and events may still try.
  bool vivo() const {
    en_hilo();
    return !destruida_;
  }

  // Tcl's messages are English: ours comes first, Tcl's in parentheses.
  [[noreturn]] void falla_tcl(const std::string& que = "error de Tk") {
    throw Error(que + " (" + Tcl_GetStringResult(interp_) + ")");
  }

  // Runs the words as they are, with no substitution, at global level even when called from inside
  // a callback. The result is copied into a string because the next command overwrites it. On
  // failure `que` becomes the start of the Error message.
  std::string ejecuta(const Orden& o, const std::string& que = "error de Tk") {
    if (Tcl_EvalObjv(interp_, o.n(), o.v(), TCL_EVAL_GLOBAL) != TCL_OK) falla_tcl(que);
    return Tcl_GetStringResult(interp_);
  }

  // Unlike `ejecuta`, this goes through the script parser, so the class itself passes it fixed
  // text only; values from outside belong in an Orden.
  std::string guion(const std::string& s) {
    if (Tcl_EvalEx(interp_, s.data(), static_cast<int>(s.size()), TCL_EVAL_GLOBAL) != TCL_OK) falla_tcl();
    return Tcl_GetStringResult(interp_);
  }

  int entero(const Orden& o) {
    ejecuta(o);
    int v = 0;
    if (Tcl_GetIntFromObj(interp_, Tcl_GetObjResult(interp_), &v) != TCL_OK) falla_tcl();
    return v;
  }

  IdItem nuevo(const Orden& o, bool de_un_punto) {
    // Canvas "create" commands answer with the new item's number, which becomes the IdItem.
    IdItem id = entero(o);
    if (de_un_punto) de_un_punto_.insert(id);
    return id;
  }

  // Tk would quietly draw a family the machine lacks with whatever face fontconfig
  // offers, with metrics other than the layout was drawn for. P052 (URW) has
  // Palatino's.
  const std::string& familia(const std::string& pedida) {
    // The answer for each requested family is remembered, so the installed list is consulted once
    // per name.
    auto hecha = familias_.find(pedida);
    if (hecha != familias_.end()) return hecha->second;
    if (!instaladas_leidas_) {
      instaladas_leidas_ = true;
      ejecuta(Orden("font", "families"));
      Tcl_Obj* lista = Tcl_GetObjResult(interp_);
      // The list is the interpreter's result and could be freed by whatever replaces it; this
      // reference keeps it and its elements alive during the loop.
      Tcl_IncrRefCount(lista);
      int n = 0;
      Tcl_Obj** nombres = nullptr;
      if (Tcl_ListObjGetElements(interp_, lista, &n, &nombres) == TCL_OK) {
        for (int i = 0; i < n; ++i) instaladas_.insert(minusculas(Tcl_GetString(nombres[i])));
      }
      Tcl_DecrRefCount(lista);
    }
    std::string elegida;
    if (instaladas_.count(minusculas(pedida)) != 0) {
      elegida = pedida;
    } else if (instaladas_.count("p052") != 0) {
      elegida = "P052";
    } else {
      // Last resort: the family behind Tk's default font on this machine.
      elegida = ejecuta(Orden("font", "actual", "TkDefaultFont", "-family"));
    }
    // Returning a reference is fine because unordered_map does not move its elements when it
    // grows.
    return familias_.emplace(pedida, std::move(elegida)).first->second;
  }

  template <typename T>
  void configura(IdItem id, const char* opcion, T&& valor) {
    if (vivo()) ejecuta(Orden(LIENZO, "itemconfigure", id, opcion, std::forward<T>(valor)));
  }

  static VentanaTk* de(ClientData c) { return static_cast<VentanaTk*>(c); }

  // C++ exceptions must not unwind through Tcl's C frames.
  template <typename F>
  static void protegido(const char* donde, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      avisa_fallo(donde, texto_excepcion(e).c_str());
    } catch (...) {
      avisa_fallo(donde, "excepción desconocida");
    }
  }

  static int cmd_temporizador(ClientData c, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    int n = 0;
    // A malformed call or an unknown number is ignored with TCL_OK, since an error here would
    // surface as a background error in Tcl. The other callback commands do the same.
    if (objc != 2 || Tcl_GetIntFromObj(interp, objv[1], &n) != TCL_OK) return TCL_OK;
    VentanaTk* v = de(c);
    auto it = v->temporizadores_.find(n);
    if (it == v->temporizadores_.end()) return TCL_OK;
    // Freed before it runs: the callable may arm new timers.
    std::function<void()> f = std::move(it->second);
    v->temporizadores_.erase(it);
    protegido("temporizador", f);
    return TCL_OK;
  }

  static int cmd_suceso(ClientData c, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    int id = 0;
    int s = 0;
    if (objc != 3 || Tcl_GetIntFromObj(interp, objv[1], &id) != TCL_OK ||
        Tcl_GetIntFromObj(interp, objv[2], &s) != TCL_OK) {
      return TCL_OK;
    }
    VentanaTk* v = de(c);
    auto it = v->enlaces_.find({id, s});
    if (it == v->enlaces_.end() || !it->second) return TCL_OK;
    // A copy: the callable may rebind its own item while it runs.
    std::function<void()> f = it->second;
    protegido("suceso", f);
    return TCL_OK;
  }

  static int cmd_tecla(ClientData c, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    int t = 0;
    // The range check guards the cast to Tecla, which has exactly four values.
    if (objc != 2 || Tcl_GetIntFromObj(interp, objv[1], &t) != TCL_OK || t < 0 || t > 3) return TCL_OK;
    VentanaTk* v = de(c);
    if (!v->teclas_) return TCL_OK;
    // Copied because the handler may install another one or destroy the window, and both overwrite
    // `teclas_` while it is still running.
    std::function<void(Tecla)> f = v->teclas_;
    protegido("tecla", [&] { f(static_cast<Tecla>(t)); });
    return TCL_OK;
  }

  static int cmd_destruida(ClientData c, Tcl_Interp*, int, Tcl_Obj* const[]) {
    VentanaTk* v = de(c);
    v->destruida_ = true;
    v->teclas_ = nullptr;
    v->al_avisar_ = nullptr;
    v->temporizadores_.clear();
    v->enlaces_.clear();
    v->accesibles_.clear();
    return TCL_OK;
  }

  std::thread::id hilo_;
  Tcl_ThreadId hilo_tcl_;
  std::function<void()> al_avisar_;
  // A wake is queued and not yet served.
  std::atomic<bool> avisado_{false};
  Tcl_Interp* interp_ = nullptr;
  bool destruida_ = false;
  int ultimo_temporizador_ = 0;
  std::unordered_map<int, std::function<void()>> temporizadores_;
  std::map<std::pair<IdItem, int>, std::function<void()>> enlaces_;
  std::function<void(Tecla)> teclas_;
  std::unordered_set<IdItem> de_un_punto_;
  bool instaladas_leidas_ = false;
  std::unordered_set<std::string> instaladas_;  // lower case: fontconfig ignores case
  std::unordered_map<std::string, std::string> familias_;  // asked for -> drawn with
  std::vector<ElementoAccesible> accesibles_;
};

}  // namespace

std::unique_ptr<Ventana> crea_ventana() { return std::make_unique<VentanaTk>(); }

// For tests only (declared where they use it): runs a Tcl script in the window's
// interpreter and returns its result; throws Error with Tcl's message (in
// parentheses) on failure.
std::string tk_evalua(Ventana& v, const std::string& script) {
  // Ventana has other backends, and only this one has an interpreter to run the script in, so any
  // other type is refused.
  auto* tk = dynamic_cast<VentanaTk*>(&v);
  if (tk == nullptr) throw Error("tk_evalua: no es una ventana Tk");
  return tk->evalua_guion(script);
}

}  // namespace tvh
