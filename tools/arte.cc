// Draws the launcher's artwork: assets/fondo.png (the 1000 x 620 background) and
// assets/icono.ico (the window icon, 16 to 256 px). Everything is computed from
// shapes and a fixed hash, so the output is the same byte for byte on every run.
//
//   tvh-arte [carpeta]   (default: assets)
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Renders two pictures in floating-point colour and encodes them by hand into PNG and ICO bytes.
// For the background, shapes are first gathered as coverage in a Mascara, then blended with a
// colour into a Lamina, back to front, so the order of the painting calls decides what hides what.
// The icon skips both classes: a function of position gives the colour of each sample, and the
// samples are averaged into pixels. Both routes end as 8-bit arrays, which the writers turn into
// strings for main to save. Variation comes from hashing indexes with fixed seeds, so no random
// state is shared and changing one seed leaves the other elements alone.
struct Rgb {
  double r = 0, g = 0, b = 0;
};

// Skips the leading '#' and reads the rest as one hexadecimal number, so the text must be '#' and
// six digits. "#d9b45a" gives 217, 180 and 90, each divided by 255.
Rgb hex(const char* h) {
  unsigned v = 0;
  std::sscanf(h + 1, "%x", &v);
  return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
}

// t is not clamped here: outside 0 to 1 it extrapolates past both colours, so callers pass it
// through limita first.
Rgb mezcla(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Rgb suma(Rgb a, Rgb b, double k) { return {a.r + b.r * k, a.g + b.g * k, a.b + b.b * k}; }
Rgb por(Rgb a, double k) { return {a.r * k, a.g * k, a.b * k}; }

double limita(double v, double lo = 0.0, double hi = 1.0) { return std::min(hi, std::max(lo, v)); }
// Smooth step: 0 up to a, 1 from b on, with flat slopes at both ends so that fades show no visible
// edge. a and b must differ, since their difference is the divisor.
double suave(double a, double b, double x) {
  double t = limita((x - a) / (b - a));
  return t * t * (3 - 2 * t);
}

// The window's palette.
const Rgb ORO = hex("#d9b45a");
const Rgb ORO_CLARO = hex("#f3d98b");
const Rgb ORO_OSCURO = hex("#7a5a1e");
const Rgb FONDO = hex("#0b090d");

// Each step can be undone, so two different inputs never give the same output. Zero stays zero.
std::uint32_t mezcla_bits(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}
// Hash of a pair as a number from 0 up to but not including 1. Callers rely on the open upper end:
// azar(...) * 6 cut to an integer is at most 5 and can serve as an index.
double azar(std::uint32_t a, std::uint32_t b = 0) { return mezcla_bits(a * 0x9e3779b9U ^ mezcla_bits(b)) / 4294967296.0; }

// Smooth 1-D value noise in [0, 1], and a few octaves of it.
double ruido(double x, std::uint32_t semilla) {
  // Two neighbouring cells share the hash of the point between them, so the curve is continuous,
  // and the smoothing of t makes it flat at whole x. For x = 2.5 the result is the plain mean of
  // the values at 2 and 3.
  double f = std::floor(x);
  double t = x - f;
  auto i = static_cast<std::uint32_t>(static_cast<std::int64_t>(f) + 100000);
  t = t * t * (3 - 2 * t);
  return azar(i, semilla) * (1 - t) + azar(i + 1, semilla) * t;
}
// Adds five octaves, each about twice as fine and half as strong. The weights sum to 0.96875, and
// dividing by that sum keeps the result within 0 to 1. The factor 2.03 instead of 2 keeps the flat
// points of the octaves from lining up. It uses five consecutive seeds, so a call with seed 7 also
// draws on 8 to 11.
double fbm(double x, std::uint32_t semilla) {
  double s = 0, a = 0.5, total = 0;
  for (int o = 0; o < 5; ++o) {
    s += a * ruido(x, semilla + static_cast<std::uint32_t>(o));
    total += a;
    x *= 2.03;
    a *= 0.5;
  }
  return s / total;
}

struct P {
  double x, y;
};

// Projects p on the line and clamps the projection to the ends, which is what gives strokes their
// round caps. When a and b coincide, t stays 0 and the result is the distance to that point; the
// embers use this to draw dots.
double distancia_segmento(P p, P a, P b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double l2 = dx * dx + dy * dy;
  double t = l2 > 0 ? limita(((p.x - a.x) * dx + (p.y - a.y) * dy) / l2) : 0;
  double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

// Even-odd rule: counts how many edges lie to the right of p on its row. Comparing with > on both
// ends counts a vertex shared by two edges once, and it also leaves out horizontal edges, whose
// division would be by zero. An empty polygon contains nothing.
bool dentro(const std::vector<P>& pol, P p) {
  bool r = false;
  for (std::size_t i = 0, j = pol.size() - 1; i < pol.size(); j = i++) {
    if ((pol[i].y > p.y) != (pol[j].y > p.y) &&
        p.x < (pol[j].x - pol[i].x) * (p.y - pol[i].y) / (pol[j].y - pol[i].y) + pol[i].x) {
      r = !r;
    }
  }
  return r;
}

// Coverage of a shape, kept as the maximum so that overlapping strokes of one
// glyph do not darken their joints.
class Mascara {
 public:
  Mascara(int w, int h) : w_(w), h_(h), a_(static_cast<std::size_t>(w * h), 0.0) {}
  double en(int x, int y) const { return a_[static_cast<std::size_t>(y * w_ + x)]; }
  // Points outside the mask are dropped, so shapes may run past the border. The read in en has no
  // such check and needs coordinates inside.
  void pon(int x, int y, double v) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    double& d = a_[static_cast<std::size_t>(y * w_ + x)];
    d = std::max(d, limita(v));
  }
  // A stroke of `grosor` pixels with round ends, anti-aliased.
  void trazo(P a, P b, double grosor) {
    // Coverage falls from 1 to 0 over one pixel centred on the stroke's edge. A width of 4.2 is
    // full up to 2.1 - 0.5 = 1.6 px from the axis and gone at 2.6.
    rodea(a, b, grosor, [&](double d) { return grosor / 2 - d + 0.5; });
  }
  // A soft glow falling to zero at `radio`.
  void halo(P a, P b, double radio) {
    rodea(a, b, radio, [&](double d) {
      // Squaring makes the glow drop quickly near the line and fade gently outside: halfway to the
      // radius it is 0.25.
      double t = limita(1 - d / radio);
      return t * t;
    });
  }
  // The line is left open, so a closed outline must repeat its first point at the end, as the
  // letter O does.
  void polilinea(const std::vector<P>& ps, double grosor) {
    for (std::size_t i = 1; i < ps.size(); ++i) trazo(ps[i - 1], ps[i], grosor);
  }
  void relleno(const std::vector<P>& pol) {
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (P p : pol) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    for (int y = static_cast<int>(y0) - 1; y <= static_cast<int>(y1) + 1; ++y) {
      for (int x = static_cast<int>(x0) - 1; x <= static_cast<int>(x1) + 1; ++x) {
        // Tests a 4 x 4 grid inside the pixel, so coverage comes in steps of 1/16. The loops go
        // one pixel beyond the polygon's box because the casts to int cut off fractions.
        int n = 0;
        for (int sy = 0; sy < 4; ++sy) {
          for (int sx = 0; sx < 4; ++sx) n += dentro(pol, {x + (sx + 0.5) / 4, y + (sy + 0.5) / 4});
        }
        pon(x, y, n / 16.0);
      }
    }
  }
  int w() const { return w_; }
  int h() const { return h_; }

 private:
  // Visits the box around the segment grown by alcance and measures from pixel centres. cobertura
  // must have reached zero at distance alcance, or the shape would be cut off along the sides of
  // the box.
  void rodea(P a, P b, double alcance, const std::function<double(double)>& cobertura) {
    int x0 = static_cast<int>(std::floor(std::min(a.x, b.x) - alcance - 1));
    int x1 = static_cast<int>(std::ceil(std::max(a.x, b.x) + alcance + 1));
    int y0 = static_cast<int>(std::floor(std::min(a.y, b.y) - alcance - 1));
    int y1 = static_cast<int>(std::ceil(std::max(a.y, b.y) + alcance + 1));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) pon(x, y, cobertura(distancia_segmento({x + 0.5, y + 0.5}, a, b)));
    }
  }

  int w_, h_;
  std::vector<double> a_;
};

// The canvas, black at first. Colours are kept as doubles and may pass 1 when light is added with
// suma; they are clamped when a_byte turns them into bytes.
class Lamina {
 public:
  Lamina(int w, int h) : w_(w), h_(h), px_(static_cast<std::size_t>(w * h)) {}
  Rgb& en(int x, int y) { return px_[static_cast<std::size_t>(y * w_ + x)]; }
  void mezcla_en(int x, int y, Rgb c, double a) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_ || a <= 0) return;
    en(x, y) = mezcla(en(x, y), c, limita(a));
  }
  // The mask must be at least as large as the canvas, since it is read at each canvas pixel. The
  // colour function runs just where there is coverage, and alfa scales the whole layer.
  void pinta(const Mascara& m, const std::function<Rgb(int, int)>& color, double alfa) {
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        double a = m.en(x, y);
        if (a > 0) mezcla_en(x, y, color(x, y), a * alfa);
      }
    }
  }
  void pinta(const Mascara& m, Rgb c, double alfa) {
    pinta(m, [c](int, int) { return c; }, alfa);
  }
  // A silhouette whose upper edge is `cima(x)`, anti-aliased by sub-columns, with
  // an optional thin rim of light along its edge.
  void silueta(const std::function<double(double)>& cima, const std::function<Rgb(int, int)>& color, Rgb borde,
               double fuerza_borde) {
    for (int x = 0; x < w_; ++x) {
      double tops[4];
      // The edge is sampled at four places across the column, so steep walls and slopes get soft
      // sides. Filling then starts a row above the highest sample and goes to the bottom of the
      // canvas, which means a silhouette cannot have openings or overhangs.
      for (int s = 0; s < 4; ++s) tops[s] = cima(x + (s + 0.5) / 4);
      double mas_alto = *std::min_element(tops, tops + 4);
      for (int y = std::max(0, static_cast<int>(mas_alto) - 1); y < h_; ++y) {
        double cubre = 0, luz = 0;
        for (double t : tops) {
          // Share of this pixel lying below the edge: with t = 10.25, row 10 is covered 0.75 and
          // row 11 fully.
          cubre += limita(y + 1 - t) / 4;
          double d = y + 0.5 - t;
          // The rim is brightest at the edge and is gone 2.2 px below it. Samples whose edge lies
          // below this pixel add no light.
          luz += (d >= -0.5 ? limita(1 - d / 2.2) : 0) / 4;
        }
        if (cubre <= 0) continue;
        Rgb c = color(x, y);
        if (fuerza_borde > 0) c = mezcla(c, borde, limita(luz * fuerza_borde));
        mezcla_en(x, y, c, cubre);
      }
    }
  }
  int w() const { return w_; }
  int h() const { return h_; }

 private:
  int w_, h_;
  std::vector<Rgb> px_;
};

// --- PNG and ICO writing ---

void pon32be(std::string& s, std::uint32_t v) {
  // PNG stores numbers high byte first, the ICO helpers below store them low byte first. 1000
  // becomes 00 00 03 E8 here.
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 255);
}
void pon16le(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 255);
  s += static_cast<char>((v >> 8) & 255);
}
void pon32le(std::string& s, std::uint32_t v) {
  pon16le(s, v & 0xffff);
  pon16le(s, v >> 16);
}

// The length counts the data alone, while the checksum covers the type and the data, hence the
// joined string. tipo must have four characters.
void trozo_png(std::string& png, const char* tipo, const std::string& datos) {
  pon32be(png, static_cast<std::uint32_t>(datos.size()));
  std::string cuerpo = std::string(tipo, 4) + datos;
  png += cuerpo;
  pon32be(png, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(cuerpo.data()), static_cast<uInt>(cuerpo.size()))));
}

int paeth(int a, int b, int c) {
  // Picks the neighbour closest to a + b - c. For a = 10, b = 20, c = 12 the estimate is 18 and b
  // wins. On a tie the order must be a, b, c, because a decoder repeats the same choice to restore
  // the bytes.
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// 8-bit RGB (canales 3) or RGBA (4), rows top first; each row gets the filter
// that makes its bytes smallest, the usual heuristic.
std::string png(int w, int h, int canales, const std::vector<std::uint8_t>& px) {
  auto fila = static_cast<std::size_t>(w * canales);
  std::string crudo;
  std::vector<std::uint8_t> cero(fila, 0);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* f = &px[static_cast<std::size_t>(y) * fila];
    // The first row has no row above and the first pixel of a row has none to its left; both count
    // as zeros, as decoders assume. Predictions use the unfiltered bytes of px, not the filtered
    // output.
    const std::uint8_t* arriba = y > 0 ? f - fila : cero.data();
    std::string mejor;
    long mejor_suma = -1;
    for (int filtro = 0; filtro < 5; ++filtro) {
      std::string r(1, static_cast<char>(filtro));
      long s = 0;
      for (std::size_t i = 0; i < fila; ++i) {
        int a = i >= static_cast<std::size_t>(canales) ? f[i - canales] : 0;
        int b = arriba[i];
        int c = i >= static_cast<std::size_t>(canales) ? arriba[i - canales] : 0;
        int pred = filtro == 0 ? 0 : filtro == 1 ? a : filtro == 2 ? b : filtro == 3 ? (a + b) / 2 : paeth(a, b, c);
        auto v = static_cast<std::uint8_t>(f[i] - pred);
        r += static_cast<char>(v);
        // Bytes count by their distance from zero as signed values: 3 - 5 wraps to 254 and costs
        // 2. The strict comparison after the loop keeps the lower filter number on a tie.
        s += v < 128 ? v : 256 - v;
      }
      if (mejor_suma < 0 || s < mejor_suma) mejor_suma = s, mejor = std::move(r);
    }
    crudo += mejor;
  }
  // The buffer starts at the worst-case size; compress2 replaces tam with the length really
  // written, and z is cut to it before it goes into the chunk.
  uLongf tam = compressBound(static_cast<uLong>(crudo.size()));
  std::string z(tam, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &tam, reinterpret_cast<const Bytef*>(crudo.data()),
                static_cast<uLong>(crudo.size()), 9) != Z_OK) {
    throw std::runtime_error("zlib");
  }
  z.resize(tam);
  std::string r = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  pon32be(ihdr, static_cast<std::uint32_t>(w));
  pon32be(ihdr, static_cast<std::uint32_t>(h));
  ihdr += static_cast<char>(8);
  // Colour type 6 is RGB with alpha and 2 is plain RGB. The three zero bytes after it choose the
  // standard compression and filtering and no interlacing.
  ihdr += static_cast<char>(canales == 4 ? 6 : 2);
  ihdr += std::string(3, '\0');
  trozo_png(r, "IHDR", ihdr);
  trozo_png(r, "IDAT", z);
  trozo_png(r, "IEND", "");
  return r;
}

// Adds tramado and rounds down: 0.5 gives ordinary rounding, while a value spread over 0 to 1
// dithers. A level of 10.3 becomes 11 for about 30% of such values and 10 for the rest, so the
// average is kept.
std::uint8_t a_byte(double v, double tramado) {
  return static_cast<std::uint8_t>(limita(std::floor(v * 255 + tramado), 0, 255));
}

// --- The background ---

// Angular capitals drawn as strokes in a box 1 high; the second member is the width.
struct Glifo {
  // Width as a fraction of the letter's height. In the strokes, y is 0 at the top and 1 at the
  // baseline. A character without a drawing becomes a blank 0.5 wide.
  double ancho;
  std::vector<std::vector<P>> trazos;
};

Glifo glifo(char c) {
  switch (c) {
    case 'T': return {0.86, {{{0, 0}, {0.86, 0}}, {{0.43, 0}, {0.43, 1}}}};
    case 'O':
      return {0.9, {{{0.27, 0}, {0.63, 0}, {0.9, 0.27}, {0.9, 0.73}, {0.63, 1}, {0.27, 1}, {0, 0.73}, {0, 0.27},
                     {0.27, 0}}}};
    case 'R':
      return {0.8,
              {{{0, 1}, {0, 0}, {0.58, 0}, {0.8, 0.2}, {0.8, 0.3}, {0.58, 0.5}, {0, 0.5}}, {{0.42, 0.5}, {0.82, 1}}}};
    case 'V': return {0.9, {{{0, 0}, {0.45, 1}, {0.9, 0}}}};
    case 'E': return {0.68, {{{0.68, 0}, {0, 0}, {0, 1}, {0.68, 1}}, {{0, 0.5}, {0.54, 0.5}}}};
    case 'N': return {0.82, {{{0, 1}, {0, 0}, {0.82, 1}, {0.82, 0}}}};
    case 'H': return {0.82, {{{0, 0}, {0, 1}}, {{0.82, 0}, {0.82, 1}}, {{0, 0.5}, {0.82, 0.5}}}};
    case 'L': return {0.66, {{{0, 0}, {0, 1}, {0.66, 1}}}};
    case 'D': return {0.84, {{{0, 0}, {0.5, 0}, {0.84, 0.3}, {0.84, 0.7}, {0.5, 1}, {0, 1}, {0, 0}}}};
    default: return {0.5, {}};
  }
}

void titulo(Lamina& l, const std::string& palabra, double centro_x, double arriba, double alto, double espacio) {
  // Starts at minus one gap because the loop adds a gap after the last letter too. For
  // "TORVENHOLD" at height 38 and gap 17 the total is 8.18 * 38 + 9 * 17 = 463.8, so the word
  // starts near x = 268.
  double total = -espacio;
  for (char c : palabra) total += glifo(c).ancho * alto + espacio;
  double x = centro_x - total / 2;
  Mascara letra(l.w(), l.h()), halo(l.w(), l.h());
  for (char c : palabra) {
    Glifo g = glifo(c);
    for (const auto& t : g.trazos) {
      std::vector<P> ps;
      for (P p : t) ps.push_back({x + p.x * alto, arriba + p.y * alto});
      letra.polilinea(ps, 4.2);
      for (std::size_t i = 1; i < ps.size(); ++i) halo.halo(ps[i - 1], ps[i], 16);
    }
    x += g.ancho * alto + espacio;
  }
  // The glow goes down first so that it stays behind the letters. Since the whole word shares one
  // mask, glows of neighbouring letters do not add up where they meet.
  l.pinta(halo, ORO_OSCURO, 0.28);
  l.pinta(
      letra, [&](int, int y) { return mezcla(ORO_CLARO, ORO, limita((y - arriba) / alto)); }, 1.0);
}

// Small angular marks set between two rings, each made of two or three strokes
// chosen by the hash.
void circulo_runico(Lamina& l, P c) {
  Mascara anillos(l.w(), l.h()), tenue(l.w(), l.h()), runas(l.w(), l.h());
  auto anillo = [&](Mascara& m, double r, double grosor) {
    // Each ring is made of 360 short chords. Even at radius 196 a chord strays less than 0.01 px
    // from the true circle, and the mask's maximum hides the joints.
    const int n = 360;
    for (int i = 0; i < n; ++i) {
      double a0 = 2 * M_PI * i / n, a1 = 2 * M_PI * (i + 1) / n;
      m.trazo({c.x + r * std::cos(a0), c.y + r * std::sin(a0)}, {c.x + r * std::cos(a1), c.y + r * std::sin(a1)},
              grosor);
    }
  };
  anillo(anillos, 156, 1.8);
  anillo(anillos, 136, 1.1);
  anillo(tenue, 196, 1.0);
  anillo(tenue, 116, 0.8);
  const int n = 36;
  const P formas[][2] = {{{0, -1}, {0, 1}},   {{-0.6, -1}, {0.6, 0}}, {{0.6, -1}, {-0.6, 0}}, {{-0.6, 0}, {0.6, 1}},
                         {{0, -1}, {0.6, -0.3}}, {{0, 0}, {-0.6, 0.7}}, {{-0.6, -0.2}, {0.6, -0.2}}};
  for (int i = 0; i < n; ++i) {
    // Starts at the top and goes clockwise. The half step puts the topmost point between two
    // marks, the first being 5 degrees past it.
    double ang = 2 * M_PI * (i + 0.5) / n - M_PI / 2;
    P u{-std::sin(ang), std::cos(ang)};  // along the ring
    P v{std::cos(ang), std::sin(ang)};   // outwards
    P centro{c.x + 146 * v.x, c.y + 146 * v.y};
    auto a_lienzo = [&](P p) {
      // Turns the mark's own axes into canvas ones, x along the ring and y outwards. With a scale
      // of 5 around radius 146, marks reach from 141 to 151 and stay clear of the rings at 136 and
      // 156.
      return P{centro.x + (p.x * u.x + p.y * v.x) * 5, centro.y + (p.x * u.y + p.y * v.y) * 5};
    };
    auto k = static_cast<std::uint32_t>(i);
    runas.trazo(a_lienzo(formas[0][0]), a_lienzo(formas[0][1]), 1.3);  // every mark has a stem
    for (std::uint32_t j = 0; j < 2; ++j) {
      // Gives an index from 1 to 6, skipping the stem at 0. Both draws may pick the same stroke,
      // and the mark then has two strokes instead of three.
      const auto& f = formas[1 + static_cast<int>(azar(k, 40 + j) * 6)];
      runas.trazo(a_lienzo(f[0]), a_lienzo(f[1]), 1.3);
    }
  }
  l.pinta(tenue, ORO_OSCURO, 0.35);
  l.pinta(anillos, ORO_OSCURO, 0.75);
  l.pinta(runas, ORO, 0.5);
}

// The fortress: towers, walls and roofs as an upper edge per column (smaller y is
// higher); far below the picture where there is no building.
double fortaleza(double x) {
  // Each helper can only raise the edge, since it takes the minimum, so the order of the calls
  // below does not matter.
  double cima = 1e9;
  auto torre = [&](double x0, double x1, double y) {
    if (x >= x0 && x < x1) cima = std::min(cima, y);
  };
  // Merlons `ancho` wide with gaps as wide, symmetric about the middle.
  auto almenas = [&](double x0, double x1, double y, double ancho, double alto) {
    if (x < x0 || x >= x1) return;
    // Half a merlon is added so that one sits centred on the middle. With the curtain wall, x =
    // 502 gives 4.5, under 5, so the top is 304; x = 503 gives 5.5 and falls in a gap at 310.
    bool merlon = std::fmod(std::abs(x - (x0 + x1) / 2) + ancho / 2, 2 * ancho) < ancho;
    cima = std::min(cima, merlon ? y - alto : y);
  };
  // A cone seen from the side: height punta at cx, sloping down to base at distance media. The
  // roofs below are wider than their towers and so stand out over the walls.
  auto tejado = [&](double cx, double media, double base, double punta) {
    double d = std::abs(x - cx);
    if (d < media) cima = std::min(cima, punta + (base - punta) * d / media);
  };
  almenas(394, 606, 310, 5, 6);  // curtain wall
  almenas(388, 408, 292, 4, 4);  // its end towers
  almenas(592, 612, 292, 4, 4);
  torre(418, 446, 270);  // side towers with pointed roofs
  tejado(432, 19, 272, 228);
  torre(554, 582, 270);
  tejado(568, 19, 272, 228);
  almenas(458, 542, 242, 4.5, 6);  // keep
  torre(454, 468, 226);            // corner turrets
  tejado(461, 10, 228, 202);
  torre(532, 546, 226);
  tejado(539, 10, 228, 202);
  torre(487, 513, 200);  // spire
  tejado(500, 18, 202, 142);
  // silueta samples four sub-columns, and three of them fall within 0.8 of the middle in each of
  // columns 499 and 500, so the finial is two pixels wide at 0.75 coverage.
  if (std::abs(x - 500) < 0.8) cima = std::min(cima, 130.0);  // its finial
  return cima;
}

// Positions are fixed for a 1000 x 620 canvas; other values of w and h would crop or extend the
// scene, not scale it. Layers go from far to near, and each covers part of what came before.
std::vector<std::uint8_t> fondo(int w, int h) {
  Lamina l(w, h);
  const P centro{500, 258};
  const Rgb brasa = hex("#4a3117");
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = mezcla(hex("#110d15"), hex("#08070a"), limita(y / 460.0));
      double dx = (x - centro.x) / 470.0, dy = (y - centro.y) / 300.0;
      double brillo = std::exp(-(dx * dx + dy * dy) * 2.4);
      c = suma(c, brasa, 0.85 * brillo);
      double ex = (x - 500) / 560.0, ey = (y - 300) / 360.0;
      // Darkens towards the corners. At the top left corner the distance is about 1.22, which
      // leaves about 0.47 of the light.
      c = por(c, 1 - 0.55 * suave(0.55, 1.3, std::sqrt(ex * ex + ey * ey)));
      l.en(x, y) = c;
    }
  }

  // Faint embers above the horizon.
  for (std::uint32_t i = 0; i < 140; ++i) {
    double x = azar(i, 1) * w, y = 40 + azar(i, 2) * 300, r = 0.6 + azar(i, 3) * 1.1;
    // Multiplying two hashes favours small values, so most embers are faint and few come near the
    // upper limit of 0.52. Each has its own mask because colour and strength differ from one to
    // the next.
    double a = 0.12 + 0.4 * azar(i, 4) * azar(i, 5);
    Mascara m(w, h);
    m.halo({x, y}, {x, y}, r * 1.8);
    l.pinta(m, mezcla(ORO, ORO_CLARO, azar(i, 6)), a);
  }

  circulo_runico(l, centro);

  // Distant peaks in the haze, then a nearer range, both higher towards the edges
  // so that the fortress stands against the glow.
  l.silueta(
      [](double x) {
        double borde = std::abs(x - 500) / 500;
        // Folding the noise around 0.5 turns its smooth crossings into sharp creases, which reads
        // as rock and not as rolling hills.
        double picos = std::abs(ruido(x / 70, 31) - 0.5) * 2;
        return 350 - 125 * std::pow(borde, 1.1) - 50 * fbm(x / 150, 11) - 28 * picos;
      },
      [&](int, int y) { return mezcla(hex("#1e171c"), hex("#100d12"), limita((y - 200) / 200.0)); }, ORO_OSCURO,
      0.16);
  const Rgb lejos = hex("#151115");
  l.silueta(
      [](double x) {
        double borde = std::pow(std::abs(x - 500) / 500, 1.3);
        return 372 - 130 * borde - 48 * fbm(x / 95, 7) + 24 * ruido(x / 30, 9);
      },
      [&](int, int y) { return mezcla(lejos, hex("#0d0b0f"), limita((y - 250) / 170.0)); }, ORO_OSCURO, 0.3);

  // Mist between the ranges.
  for (int y = 300; y < 440; ++y) {
    for (int x = 0; x < w; ++x) {
      // A soft band centred on row 382. At rows 300 and 439 it has dropped below 0.01, so the
      // limits of the loop leave no visible line.
      double banda = std::exp(-std::pow((y - 382) / 26.0, 2));
      double n = 0.55 + 0.45 * fbm(x / 120.0 + y / 47.0, 21);
      l.mezcla_en(x, y, hex("#2b2430"), 0.22 * banda * n);
    }
  }

  // Near ground with the crag and the fortress on it.
  const Rgb cerca = hex("#0d0b0f");
  l.silueta(
      [](double x) {
        double suelo = 428 - 34 * std::pow(std::abs(x - 500) / 500, 0.9) - 14 * fbm(x / 60, 3);
        double dx = x - 500;
        double pena = 330 + 0.0021 * dx * dx + 12 * fbm(x / 22, 5) - 6;
        double f = fortaleza(x);
        // The smallest y wins, which joins the three outlines into one shape. The crag is a
        // parabola that rises above the plain near the middle and sinks under it roughly 190 px to
        // each side; the fortress stands on top.
        return std::min({suelo, pena, f});
      },
      [&](int, int) { return cerca; }, ORO_OSCURO, 0.55);

  // Lit windows.
  Mascara ventanas(w, h), halo(w, h);
  // These positions must fall inside the walls that fortaleza draws. If a tower moves there, its
  // window has to move here too.
  const P huecos[][2] = {{{500, 210}, {500, 220}}, {{480, 256}, {480, 264}}, {{520, 256}, {520, 264}},
                         {{432, 282}, {432, 289}}, {{568, 282}, {568, 289}}, {{500, 262}, {500, 270}}};
  for (const auto& v : huecos) {
    ventanas.trazo(v[0], v[1], 2.4);
    halo.halo(v[0], v[1], 9);
  }
  l.pinta(halo, ORO, 0.3);
  l.pinta(ventanas, ORO_CLARO, 0.9);

  titulo(l, "TORVENHOLD", 500, 36, 38, 17);

  // A thin rule under the name, fading at its ends, with a small diamond.
  Mascara regla(w, h), rombo(w, h);
  for (int x = 330; x < 670; ++x) {
    // Full strength at x = 500, 0.75 at 415 and zero at 330. The values go straight into one row
    // of the mask, without a stroke.
    double a = 1 - std::pow(std::abs(x - 500) / 170.0, 2);
    regla.pon(x, 90, a);
  }
  rombo.relleno({{500, 84}, {506, 90}, {500, 96}, {494, 90}});
  l.pinta(regla, ORO_OSCURO, 0.9);
  l.pinta(rombo, ORO, 1.0);

  // The lower third stays calm: it carries the status, bar and buttons.
  for (int y = 0; y < h; ++y) {
    // Zero up to row 424 and one from 470, where the scene is fully replaced by the base colour.
    // This has to come after the painting above, or later layers would show through the calm area.
    double t = suave(424, 470, y);
    if (t <= 0) continue;
    for (int x = 0; x < w; ++x) {
      double ex = (x - 500) / 560.0;
      Rgb base = por(FONDO, 1 - 0.25 * suave(0.5, 1.0, std::abs(ex)) - 0.2 * suave(520, 620, y));
      l.en(x, y) = mezcla(l.en(x, y), base, t);
    }
  }

  std::vector<std::uint8_t> px;
  px.reserve(static_cast<std::size_t>(w * h * 3));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = l.en(x, y);
      // A little noise before rounding hides banding in the dark gradients.
      double tr = azar(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y) + 1000);
      px.push_back(a_byte(c.r, tr));
      px.push_back(a_byte(c.g, tr));
      px.push_back(a_byte(c.b, tr));
    }
  }
  return px;
}

// --- The icon: a gold tower on a dark disc with a gold ring ---

struct Rgba {
  double r, g, b, a;
};

// Colour at a point of the unit square, y downwards. The ring takes precedence over the tower and
// the tower over the disc; door and window are holes through which the disc shows. lado changes
// just the details that would be lost at small sizes.
Rgba emblema(double x, double y, double lado) {
  double dx = x - 0.5, dy = y - 0.5, r = std::sqrt(dx * dx + dy * dy);
  // Keep the ring at least about one pixel wide at 16 px.
  double anillo = std::max(0.055, 1.1 / lado);
  if (r > 0.485) return {0, 0, 0, 0};
  auto caja = [&](double x0, double y0, double x1, double y1) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
  bool torre = caja(0.37, 0.36, 0.63, 0.78) || caja(0.31, 0.29, 0.69, 0.37) || caja(0.31, 0.21, 0.39, 0.29) ||
               caja(0.46, 0.21, 0.54, 0.29) || caja(0.61, 0.21, 0.69, 0.29) || caja(0.31, 0.74, 0.69, 0.81);
  double puerta_dx = (x - 0.5) / 0.055, puerta_dy = (y - 0.655) / 0.055;
  // A rectangle with a half circle on top. It ends at 0.78 while the tower's foot goes on to 0.81,
  // which leaves a gold threshold under the door.
  bool puerta = caja(0.445, 0.655, 0.555, 0.78) || (y < 0.655 && puerta_dx * puerta_dx + puerta_dy * puerta_dy < 1);
  // The slit is 0.05 wide, less than one pixel at 16 px, where it would just blur the tower.
  bool ventana = lado >= 32 && caja(0.475, 0.42, 0.525, 0.54);
  Rgb c;
  if (r > 0.485 - anillo) {
    c = mezcla(ORO_CLARO, ORO_OSCURO, limita(y * 1.1));
  } else if (torre && !puerta && !ventana) {
    c = mezcla(ORO_CLARO, mezcla(ORO, ORO_OSCURO, 0.35), limita((y - 0.2) / 0.6));
  } else {
    c = mezcla(hex("#2a1f15"), FONDO, limita(r / 0.45));
  }
  return {c.r, c.g, c.b, 1};
}

// Straight RGBA, top row first, averaged over 8 x 8 samples per pixel.
std::vector<std::uint8_t> icono(int lado) {
  std::vector<std::uint8_t> px;
  const int n = 8;
  for (int y = 0; y < lado; ++y) {
    for (int x = 0; x < lado; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < n; ++sy) {
        for (int sx = 0; sx < n; ++sx) {
          Rgba m = emblema((x + (sx + 0.5) / n) / lado, (y + (sy + 0.5) / n) / lado, lado);
          // Colours are weighted by alpha and divided by the total alpha afterwards, so
          // transparent samples do not darken the rim. With 32 of 64 samples inside, the colour is
          // the mean of those 32 and alpha becomes 128.
          r += m.r * m.a, g += m.g * m.a, b += m.b * m.a, a += m.a;
        }
      }
      if (a > 0) r /= a, g /= a, b /= a;
      a /= n * n;
      px.push_back(a_byte(r, 0.5));
      px.push_back(a_byte(g, 0.5));
      px.push_back(a_byte(b, 0.5));
      px.push_back(a_byte(a, 0.5));
    }
  }
  return px;
}

// A 32-bit BGRA DIB, rows bottom-up, followed by its AND mask (1 = transparent).
std::string dib(int lado, const std::vector<std::uint8_t>& rgba) {
  auto n = static_cast<std::uint32_t>(lado);
  // One bit per pixel, with rows padded to four bytes: 16 px needs 4 bytes per row and 48 px needs
  // 8.
  std::uint32_t fila_mascara = (n + 31) / 32 * 4;
  std::string d;
  pon32le(d, 40);
  pon32le(d, n);
  pon32le(d, 2 * n);  // colour rows plus mask rows
  pon16le(d, 1);
  pon16le(d, 32);
  pon32le(d, 0);
  pon32le(d, n * n * 4 + fila_mascara * n);
  // Four unused fields complete the 40 bytes announced at the start of the header.
  for (int i = 0; i < 4; ++i) pon32le(d, 0);
  for (int y = lado - 1; y >= 0; --y) {
    for (int x = 0; x < lado; ++x) {
      const std::uint8_t* p = &rgba[static_cast<std::size_t>((y * lado + x) * 4)];
      d += static_cast<char>(p[2]);
      d += static_cast<char>(p[1]);
      d += static_cast<char>(p[0]);
      d += static_cast<char>(p[3]);
    }
  }
  for (int y = lado - 1; y >= 0; --y) {
    std::string fila(fila_mascara, '\0');
    for (int x = 0; x < lado; ++x) {
      if (rgba[static_cast<std::size_t>((y * lado + x) * 4 + 3)] == 0) {
        // The highest bit of a byte is its leftmost pixel. Partly transparent pixels keep a 0 here
        // and rely on their alpha.
        fila[static_cast<std::size_t>(x / 8)] = static_cast<char>(fila[static_cast<std::size_t>(x / 8)] | (0x80 >> (x % 8)));
      }
    }
    d += fila;
  }
  return d;
}

std::string ico() {
  const int lados[] = {16, 32, 48, 64, 128, 256};
  std::vector<std::string> datos;
  for (int lado : lados) {
    std::vector<std::uint8_t> px = icono(lado);
    // 256 px as PNG, the form Windows expects for that size.
    datos.push_back(lado == 256 ? png(lado, lado, 4, px) : dib(lado, px));
  }
  std::string r;
  pon16le(r, 0);
  pon16le(r, 1);
  pon16le(r, static_cast<std::uint32_t>(datos.size()));
  // The images begin after the 6-byte header and one 16-byte entry each: 102 for six images. The
  // 16 px image takes 40 + 1024 + 64 = 1128 bytes, so the next starts at 1230. The entries and the
  // final loop must follow the same order, or the offsets would point at the wrong image.
  auto pos = static_cast<std::uint32_t>(6 + 16 * datos.size());
  for (std::size_t i = 0; i < datos.size(); ++i) {
    auto lado = static_cast<std::uint32_t>(lados[i]);
    r += static_cast<char>(lado == 256 ? 0 : lado);  // 0 stands for 256
    r += static_cast<char>(lado == 256 ? 0 : lado);
    r += '\0';
    r += '\0';
    pon16le(r, 1);
    pon16le(r, 32);
    pon32le(r, static_cast<std::uint32_t>(datos[i].size()));
    pon32le(r, pos);
    pos += static_cast<std::uint32_t>(datos[i].size());
  }
  for (const auto& d : datos) r += d;
  return r;
}

// Replaces an existing file. A failed open is also caught by the check after the write, because
// writing to a failed stream leaves it failed.
void guarda(const fs::path& p, const std::string& datos) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(datos.data(), static_cast<std::streamsize>(datos.size()));
  if (!f) throw std::runtime_error("no se puede escribir " + p.string());
  std::printf("%s: %zu bytes\n", p.string().c_str(), datos.size());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    fs::path carpeta = argc > 1 ? argv[1] : "assets";
    // Creates missing parent folders too, and an existing folder is no error. Failures from here
    // on arrive as exceptions and end with status 1.
    fs::create_directories(carpeta);
    const int w = 1000, h = 620;
    guarda(carpeta / "fondo.png", png(w, h, 3, fondo(w, h)));
    guarda(carpeta / "icono.ico", ico());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tvh-arte: %s\n", e.what());
    return 1;
  }
}
