// The Tk window for real, on the X display (CTest gives it its own Xvfb).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ventana.h"
#include "tests/platform/ventana_contrato.h"
#include "tests/soporte/utiles.h"

// Under LeakSanitizer: Tk 8.6's Xft font code drops the fontconfig patterns it
// prepares, and fontconfig keeps its parsed configuration for the whole process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tvh {

// Test-only door into the window's interpreter, defined in ventana_tk.cc.
std::string tk_evalua(Ventana& v, const std::string& script);

bool prueba::hay_pantalla_para_ventanas() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

void prueba::prepara_teclado(Ventana& v) { tk_evalua(v, "update; focus -force ."); }

void prueba::manda_tecla(Ventana& v, Tecla t) {
  const char* nombres[] = {"<Tab>", "<Shift-Tab>", "<Return>", "<space>"};
  tk_evalua(v, std::string("event generate . ") + nombres[static_cast<int>(t)]);
}

// As X repeats a held key: a release and a press with one time stamp.
void prueba::repite_tecla(Ventana& v, Tecla t) {
  const char* nombres[] = {"Tab", "Shift-Tab", "Return", "space"};
  const std::string n = nombres[static_cast<int>(t)];
  static int reloj = 1000;
  reloj += 40;
  const std::string cuando = " -time " + std::to_string(reloj);
  tk_evalua(v, "event generate . <KeyRelease-" + n + ">" + cuando + "; event generate . <KeyPress-" + n + ">" + cuando);
}

void prueba::escape_en_la_pregunta(Ventana& v) {
  tk_evalua(v, "focus -force .__tk__messagebox; event generate .__tk__messagebox <Escape>");
}

// Where the dialog put the focus: the button it starts on. The dialog shows
// before the display hands it the focus (a slow run sees that gap), so the key
// waits for the focus to be inside it, as a player's key would land there.
void prueba::intro_en_la_pregunta(Ventana& v) {
  tk_evalua(v,
            "for {set i 0} {$i < 300} {incr i} {"
            "  set f [focus -displayof .__tk__messagebox];"
            "  if {[string match .__tk__messagebox.* $f]} break;"
            "  after 10; update };"
            "event generate $f <Return>");
}

namespace {

using prueba::CarpetaTemporal;

const fs::path FUENTES = TVH_FUENTES;

bool hay_pantalla() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

// One Tcl word holding `s` exactly, for the few scripts the tests build themselves.
std::string cita(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '\n') {
      r += "\\n";
    } else {
      if (static_cast<unsigned char>(c) < 128 && !std::isalnum(static_cast<unsigned char>(c))) r += '\\';
      r += c;
    }
  }
  return r.empty() ? "{}" : r;
}

// Awkward for any code that splices text into a Tcl script.
const std::vector<std::string> TEXTOS_INCOMODOS = {
    "[exit 1] $x {a \"b",
    "Carpeta del juego: C:\\Juegos\\Torvenhold [2] $env(HOME)",
    "ñandú «¿sí?» ¡Descarga! 12,5 MB €",
    "}{ \\",
    "línea\nsegunda\ttab",
    ";set y 1",
    "castillo 🏰",
    "",
};

class VentanaTk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hay_pantalla()) GTEST_SKIP() << "sin DISPLAY: se prueba bajo xvfb-run";
    v = crea_ventana();
    v->lienzo(400, 300, "#0b090d");
  }
  std::string tk(const std::string& s) { return tk_evalua(*v, s); }
  std::string tk_item(IdItem id, const std::string& opcion) {
    return tk(".c itemcget " + std::to_string(id) + " " + opcion);
  }
  // A last resort against a dialog that never closes: the test fails instead of hanging.
  void vigila_dialogo(const std::string& ventana) {
    v->despues(5000, [this, ventana] {
      ADD_FAILURE() << "el diálogo seguía abierto";
      tk("destroy " + ventana);
    });
  }
  // The texts of the widgets a dialog lays out, sorted; those it keeps out of
  // sight (no geometry manager) do not count.
  std::vector<std::string> textos_a_la_vista(const std::string& ventana) {
    tk("proc tvh_textos {w} {set r {}; foreach h [winfo children $w] {"
       "if {[winfo manager $h] eq {}} continue; "
       "if {![catch {$h cget -text} t] && $t ne {}} {lappend r $t}; "
       "lappend r {*}[tvh_textos $h]}; return $r}");
    std::istringstream todo(tk("join [tvh_textos " + ventana + "] \\x1f"));
    std::vector<std::string> r;
    for (std::string t; std::getline(todo, t, '\x1f');) r.push_back(t);
    std::sort(r.begin(), r.end());
    return r;
  }
  bool instalada(const std::string& familia) {
    return tk("lsearch -exact -nocase [font families] " + cita(familia)) != "-1";
  }
  std::unique_ptr<Ventana> v;
};

TEST(VentanaTkSinPantalla, CrearLanzaError) {
  const char* d = std::getenv("DISPLAY");
  std::string antes = d != nullptr ? d : "";
  unsetenv("DISPLAY");
  try {
    crea_ventana();
    ADD_FAILURE() << "se creó una ventana sin pantalla";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("ventana"), std::string::npos) << e.what();
  }
  if (d != nullptr) setenv("DISPLAY", antes.c_str(), 1);
}

TEST_F(VentanaTk, TextosIncomodosLleganIntactos) {
  const Letra letra{"Palatino Linotype", 14, true};
  for (const std::string& t : TEXTOS_INCOMODOS) {
    SCOPED_TRACE(t);
    IdItem id = v->texto(36, 458, t, Ancla::w, "#e9e1cf", letra);
    EXPECT_EQ(tk_item(id, "-text"), t);
    std::string otro = t + " [" + t + "]";
    v->cambia_texto(id, otro);
    EXPECT_EQ(tk_item(id, "-text"), otro);
    v->titulo(t);
    EXPECT_EQ(tk("wm title ."), t);
  }
  IdItem id = v->texto(984, 14, "v", Ancla::ne, "#8d8778", {"Palatino Linotype", 9, false});
  // Where the machine lacks the layout's family, its metric twin stands in.
  const bool hay_palatino = instalada("Palatino Linotype");
  const std::string familia = hay_palatino ? "Palatino Linotype" : "P052";
  EXPECT_EQ(tk("lindex [.c itemcget " + std::to_string(id) + " -font] 0"), familia);
  EXPECT_EQ(tk_item(id, "-font"), cita(familia) + " 9");
  EXPECT_EQ(tk_item(id - 1, "-font"), cita(familia) + " 14 bold");
  if (!hay_palatino) {
    EXPECT_EQ(tk("font actual [.c itemcget " + std::to_string(id) + " -font] -family"), "P052");
  }
  EXPECT_EQ(tk_item(id, "-anchor"), "ne");
  EXPECT_EQ(tk_item(id, "-fill"), "#8d8778");
  tk("update");  // drawing them must not trip either
}

// ctest runs this one a second time with fontconfig hiding P052 (TVH_SIN_P052 set).
TEST_F(VentanaTk, FamiliaAusenteCaeEnP052YSinEllaEnLaDeTk) {
  const bool hay_p052 = instalada("P052");
  if (std::getenv("TVH_SIN_P052") != nullptr) {
    ASSERT_FALSE(hay_p052) << "fontconfig still offers P052";
  }
  const std::string de_tk = tk("font actual TkDefaultFont -family");
  struct Caso {
    Letra letra;
    std::string esperada;
  };
  std::vector<Caso> casos;
  for (const Letra& l : std::vector<Letra>{{"Palatino Linotype", 9, false},
                                           {"Palatino Linotype", 22, true},
                                           {"Familia Que No Existe", 10, false},
                                           {"p052", 10, true},  // fontconfig ignores case
                                           {de_tk, 12, false}}) {
    casos.push_back({l, instalada(l.familia) ? l.familia : hay_p052 ? "P052" : de_tk});
  }
  tk("set tvh_lecturas 0; trace add execution font enter "
     "{apply {{orden op} {if {[lindex $orden 1] eq {families}} {incr ::tvh_lecturas}}}}");
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.letra.familia);
    const std::string id = std::to_string(v->texto(10, 10, "Jugar", Ancla::nw, "#ffffff", c.letra));
    EXPECT_EQ(tk("lindex [.c itemcget " + id + " -font] 0"), c.esperada);
    // The face Tk really draws with.
    const std::string real = "font actual [.c itemcget " + id + " -font]";
    EXPECT_EQ(tk("string equal -nocase [" + real + " -family] " + cita(c.esperada)), "1") << tk(real);
    EXPECT_EQ(tk(real + " -size"), std::to_string(c.letra.puntos));
    EXPECT_EQ(tk(real + " -weight"), c.letra.negrita ? "bold" : "normal");
  }
  EXPECT_EQ(tk("set tvh_lecturas"), "1") << "the installed families are read once per window";
}

TEST_F(VentanaTk, VentanaRaiz) {
  v->color_fondo("#0b090d");
  v->tamano_fijo();
  v->geometria("400x300+17+23");
  tk("update");
  EXPECT_EQ(tk(". cget -background"), "#0b090d");
  EXPECT_EQ(tk("wm resizable ."), "0 0");
  EXPECT_EQ(tk("wm geometry ."), "400x300+17+23");
  EXPECT_EQ(tk(".c cget -highlightthickness") + tk(".c cget -borderwidth"), "00");
  auto [ancho, alto] = v->pantalla();
  EXPECT_EQ(std::to_string(ancho), tk("winfo screenwidth ."));
  EXPECT_EQ(std::to_string(alto), tk("winfo screenheight ."));
  EXPECT_GT(ancho, 0);
}

TEST_F(VentanaTk, Minimiza) {
  // Before the window is mapped: Xvfb has no window manager to honour the request
  // on a mapped window, and Tk would wait two seconds for it.
  v->minimiza();
  EXPECT_EQ(tk("wm state ."), "iconic");
}

TEST_F(VentanaTk, IconoDelProyecto) {
  v->icono(FUENTES / "assets" / "icono.ico");
  for (int lado : {16, 32, 48, 64, 128, 256}) {
    std::string foto = "tvh_icono_" + std::to_string(lado);
    EXPECT_EQ(tk("image width " + foto), std::to_string(lado));
    EXPECT_EQ(tk("image height " + foto), std::to_string(lado));
    EXPECT_EQ(tk(foto + " transparency get 0 0"), "1") << "corners are transparent";
    EXPECT_EQ(tk(foto + " transparency get " + std::to_string(lado / 2) + " " + std::to_string(lado / 2)), "0");
  }
}

// A 2 x 2 .ico entry: top-left red, top-right green, bottom-left blue,
// bottom-right transparent, in the three ways a DIB may say so.
std::string ico_2x2(int bits, bool con_alfa) {
  auto p16 = [](std::string& s, unsigned v) {
    s += static_cast<char>(v & 255);
    s += static_cast<char>(v >> 8 & 255);
  };
  auto p32 = [&](std::string& s, unsigned v) {
    p16(s, v & 0xffff);
    p16(s, v >> 16);
  };
  std::string dib;
  p32(dib, 40);
  p32(dib, 2);
  p32(dib, 4);
  p16(dib, 1);
  p16(dib, static_cast<unsigned>(bits));
  for (int i = 0; i < 6; ++i) p32(dib, 0);
  // Bottom row first, BGR(A), each row padded to 4 bytes.
  auto px = [&](unsigned char b, unsigned char g, unsigned char r, unsigned char a) {
    dib += static_cast<char>(b);
    dib += static_cast<char>(g);
    dib += static_cast<char>(r);
    if (bits == 32) dib += static_cast<char>(con_alfa ? a : 0);
  };
  px(255, 0, 0, 255);
  px(9, 9, 9, 0);
  if (bits == 24) dib += std::string(2, '\0');
  px(0, 0, 255, 255);
  px(0, 255, 0, 255);
  if (bits == 24) dib += std::string(2, '\0');
  // AND mask, bottom row first: only the bottom-right pixel is transparent.
  std::string mascara = {'\x40', 0, 0, 0, 0, 0, 0, 0};
  dib += mascara;
  std::string ico;
  p16(ico, 0);
  p16(ico, 1);
  p16(ico, 1);
  ico += std::string{2, 2, 0, 0};
  p16(ico, 1);
  p16(ico, static_cast<unsigned>(bits));
  p32(ico, static_cast<unsigned>(dib.size()));
  p32(ico, 22);
  return ico + dib;
}

TEST_F(VentanaTk, IconoBmpFilasYTransparencia) {
  struct Caso {
    int bits;
    bool con_alfa;
  };
  CarpetaTemporal tmp;
  for (Caso c : {Caso{32, true}, Caso{32, false}, Caso{24, false}}) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.con_alfa ? " alfa" : " máscara"));
    fs::path f = tmp / "i [1] $x.ico";
    prueba::escribe(f, ico_2x2(c.bits, c.con_alfa));
    v->icono(f);
    EXPECT_EQ(tk("tvh_icono_2 get 0 0"), "255 0 0");
    EXPECT_EQ(tk("tvh_icono_2 get 1 0"), "0 255 0");
    EXPECT_EQ(tk("tvh_icono_2 get 0 1"), "0 0 255");
    EXPECT_EQ(tk("tvh_icono_2 transparency get 0 0"), "0");
    EXPECT_EQ(tk("tvh_icono_2 transparency get 1 1"), "1");
  }
}

TEST_F(VentanaTk, IconoInutilizableLanzaError) {
  CarpetaTemporal tmp;
  std::string bueno = ico_2x2(32, true);
  std::string fuera = bueno;
  fuera[18] = '\x7f';  // the entry's offset points past the end
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"vacío", ""},
      {"texto", "hola, no soy un icono"},
      {"sin entradas", std::string{0, 0, 1, 0, 0, 0}},
      {"fuera de rango", fuera},
      {"recortado", bueno.substr(0, 40)},
  };
  for (const auto& [nombre, datos] : casos) {
    SCOPED_TRACE(nombre);
    fs::path f = tmp / (nombre + ".ico");
    prueba::escribe(f, datos);
    EXPECT_THROW(v->icono(f), Error);
  }
  EXPECT_THROW(v->icono(tmp / "no existe.ico"), Error);
}

TEST_F(VentanaTk, FondoCargaYUnPngAusenteLanza) {
  CarpetaTemporal tmp;
  fs::path raro = tmp / "a [b] $c {d ñ" / "fondo x.png";
  fs::create_directories(raro.parent_path());
  fs::copy_file(FUENTES / "assets" / "fondo.png", raro);
  for (const fs::path& p : {FUENTES / "assets" / "fondo.png", raro}) {
    SCOPED_TRACE(p.string());
    IdItem id = v->imagen(0, 0, p);
    std::string foto = tk_item(id, "-image");
    EXPECT_EQ(tk(".c type " + std::to_string(id)), "image");
    EXPECT_EQ(tk(".c coords " + std::to_string(id)), "0.0 0.0");
    EXPECT_EQ(tk_item(id, "-anchor"), "nw");
    EXPECT_EQ(tk("image width " + foto) + "x" + tk("image height " + foto), "1000x620");
  }
  try {
    v->imagen(0, 0, tmp / "no está.png");
    ADD_FAILURE() << "no lanzó";
  } catch (const Error& e) {
    std::string m = e.what();
    EXPECT_EQ(m.rfind("No se puede cargar la imagen ", 0), 0u) << m;
    EXPECT_NE(m.find("no está.png"), std::string::npos) << m;
    EXPECT_NE(m.find(" (no se pudo abrir "), std::string::npos) << "the read's own cause, in parentheses: " << m;
  }
  prueba::escribe(tmp / "falso.png", "no es un png");
  EXPECT_THROW(v->imagen(0, 0, tmp / "falso.png"), Error);
}

// The dialog opens at the folder it is given (the contract types whole paths).
TEST_F(VentanaTk, EligeCarpetaAbreEnLaInicial) {
  CarpetaTemporal tmp;
  fs::path inicial = tmp / "Juegos [1] $x {ñ";
  fs::create_directories(inicial);
  const std::string d = ".__tk_choosedir";
  std::string visto_inicial;
  v->despues(50, [&] {
    visto_inicial = tk("set ::tk::dialog::file::__tk_choosedir(selectPath)");
    tk(d + ".contents.f2.cancel invoke");
  });
  vigila_dialogo(d);
  EXPECT_EQ(v->elige_carpeta("Elige la carpeta", inicial.string()), "");
  EXPECT_EQ(visto_inicial, inicial.string());
}

TEST_F(VentanaTk, DialogosEnEspanolSeaCualSeaElIdiomaDelSistema) {
  const char* antes = std::getenv("LC_ALL");
  const std::optional<std::string> lc_all = antes != nullptr ? std::optional<std::string>(antes) : std::nullopt;
  CarpetaTemporal tmp;
  const std::string mensaje = "¿Comprobar otra vez todos los ficheros?";
  for (const char* idioma : {"en_US.UTF-8", "de_DE.UTF-8", "C", "es_ES.UTF-8"}) {
    SCOPED_TRACE(idioma);
    v.reset();
    setenv("LC_ALL", idioma, 1);
    v = crea_ventana();  // Tcl reads the environment when the window's interpreter is made
    v->lienzo(400, 300, "#0b090d");
    std::vector<std::string> en_pregunta, en_carpeta;
    v->despues(50, [&] {
      en_pregunta = textos_a_la_vista(".__tk__messagebox");
      tk(".__tk__messagebox.no invoke");
    });
    vigila_dialogo(".__tk__messagebox");
    EXPECT_FALSE(v->pregunta("Reparar", mensaje));
    EXPECT_EQ(en_pregunta, (std::vector<std::string>{"No", "Sí", mensaje}));

    v->despues(50, [&] {
      en_carpeta = textos_a_la_vista(".__tk_choosedir");
      tk(".__tk_choosedir.contents.f2.cancel invoke");
    });
    vigila_dialogo(".__tk_choosedir");
    EXPECT_EQ(v->elige_carpeta("Elige la carpeta", tmp.ruta().string()), "");
    // The menu button shows the folder the dialog is in.
    std::vector<std::string> esperados = {"Aceptar", "Cancelar", "Directorio:", "Selección:", tmp.ruta().string()};
    std::sort(esperados.begin(), esperados.end());
    EXPECT_EQ(en_carpeta, esperados);
  }
  if (lc_all) {
    setenv("LC_ALL", lc_all->c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST_F(VentanaTk, PreguntaSinLineasRotasYDentroDeLaVentana) {
  tk(".c configure -width 1000 -height 620");  // the launcher's size
  const std::string eula = "https://burralis.example/legal/end-user-license-agreement/es";
  // Shaped like the connector's consent question: its longest sentence and two
  // addresses on lines of their own.
  const std::string aviso =
      "Para conectar con el servidor de TORVENHOLD el juego se abre con el lanzador Burralis.\n\n"
      "Al continuar aceptas sus condiciones:\n  · Licencia (EULA): " + eula +
      "\n  · Acuerdo anti-trampas: https://burralis.example/legal/anti-cheating-agreement\n\n"
      "y que Burralis compruebe sus actualizaciones y su lista de parches defectuosos.\n\n¿Aceptas?";
  struct Caso {
    std::string nombre;
    std::string mensaje;
    bool lineas_enteras;
    int ancho_maximo;
  };
  const std::vector<Caso> casos = {
      {"aviso de Burralis", aviso, true, 1000},
      {"corta", "¿Seguro?", true, 500},  // a short question keeps a small dialog
      {"más ancha que la ventana", eula + eula + eula + eula + eula, false, 1000},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    int envoltura = 0, mas_ancha = 0, ancho = 0, alto = 0;
    v->despues(50, [&] {
      const std::string m = ".__tk__messagebox";
      envoltura = std::stoi(tk("winfo pixels . [" + m + ".msg cget -wraplength]"));
      std::istringstream lineas(c.mensaje);
      for (std::string l; std::getline(lineas, l);) {
        mas_ancha = std::max(mas_ancha, std::stoi(tk("font measure [" + m + ".msg cget -font] " + cita(l))));
      }
      ancho = std::stoi(tk("winfo reqwidth " + m));
      alto = std::stoi(tk("winfo reqheight " + m));
      tk(m + ".no invoke");
    });
    vigila_dialogo(".__tk__messagebox");
    EXPECT_FALSE(v->pregunta("Burralis", c.mensaje));
    if (c.lineas_enteras) {
      EXPECT_GE(envoltura, mas_ancha) << "a line is wrapped";
    }
    EXPECT_LE(ancho, c.ancho_maximo);
    EXPECT_LE(alto, 620);
  }
}

}  // namespace
// --- The contract's hooks ---

std::string prueba::propiedad(Ventana& v, IdItem id, const std::string& que) {
  const std::string n = std::to_string(id);
  if (que == "tipo") return tk_evalua(v, ".c type " + n);
  if (que == "coords") return tk_evalua(v, ".c coords " + n);
  const char* opcion = que == "texto" ? "-text" : que == "relleno" ? "-fill" : que == "contorno" ? "-outline" : "-state";
  return tk_evalua(v, ".c itemcget " + n + " " + opcion);
}

std::string prueba::cursor_del_lienzo(Ventana& v) { return tk_evalua(v, ".c cget -cursor"); }

bool prueba::minimizada(Ventana& v) { return tk_evalua(v, "wm state .") == "iconic"; }

namespace {
std::string puntero_xy = " -x 0 -y 0";
}  // namespace

void prueba::prepara_puntero(Ventana& v) { tk_evalua(v, "update"); }

void prueba::lleva_puntero(Ventana& v, int x, int y) {
  puntero_xy = " -x " + std::to_string(x) + " -y " + std::to_string(y);
  tk_evalua(v, "event generate .c <Motion>" + puntero_xy);
}

void prueba::clic(Ventana& v) {
  tk_evalua(v, "event generate .c <ButtonPress-1>" + puntero_xy);
  tk_evalua(v, "event generate .c <ButtonRelease-1>" + puntero_xy);
}

// The window manager's close: the protocol's handler, or Tk's own destroy.
void prueba::cierra_como_el_sistema(Ventana& v) {
  tk_evalua(v, "set p [wm protocol . WM_DELETE_WINDOW]; if {$p eq {}} {destroy .} else {uplevel #0 $p}");
}

std::optional<prueba::DialogoAbierto> prueba::dialogo_abierto(Ventana& v, const std::string& titulo) {
  for (const std::string d : {".__tk__messagebox", ".__tk_choosedir"}) {
    if (tk_evalua(v, "winfo exists " + d) != "1" || tk_evalua(v, "winfo ismapped " + d) != "1") continue;
    if (tk_evalua(v, "wm title " + d) != titulo) continue;
    DialogoAbierto a;
    a.de_la_ventana = tk_evalua(v, "wm transient " + d) == ".";
    if (d == ".__tk__messagebox") a.texto = tk_evalua(v, d + ".msg cget -text");
    return a;
  }
  return std::nullopt;
}

void prueba::contesta_pregunta(Ventana& v, const std::string&, bool si) {
  tk_evalua(v, std::string(".__tk__messagebox.") + (si ? "yes" : "no") + " invoke");
}

// Tk takes a folder that does not exist yet when OK is pressed twice on it.
void prueba::contesta_carpeta(Ventana& v, const std::string&, const std::optional<std::string>& carpeta) {
  const std::string d = ".__tk_choosedir.contents.f2";
  if (!carpeta) {
    tk_evalua(v, d + ".cancel invoke");
    return;
  }
  tk_evalua(v, d + ".ent delete 0 end; " + d + ".ent insert 0 " + cita(*carpeta) + "; " + d + ".ok invoke; " + d +
                   ".ok invoke");
}

}  // namespace tvh
