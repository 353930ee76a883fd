// The rolling search of a map's blocks in an old file.
#include "engine/cotejo.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

namespace tvh {

namespace {

constexpr std::int64_t kLectura = std::int64_t{4} << 20;

// The old file's bytes through one buffer: a window of `bloque` bytes and the
// byte after it are always in memory, whatever the window's position.
class Ventana {
 public:
  Ventana(Fichero& f, std::int64_t tam, std::int64_t bloque)
      : f_(f), tam_(tam), capacidad_(kLectura + bloque + 1), buf_(new char[static_cast<std::size_t>(capacidad_)]) {}

  // Bytes [desde, hasta) are in memory (hasta <= the file's size).
  void asegura(std::int64_t desde, std::int64_t hasta) {
    if (desde >= base_ && hasta <= base_ + largo_) return;
    if (desde < base_ || desde > base_ + largo_) {
      base_ = desde;
      largo_ = 0;
    } else {
      const std::int64_t quedan = base_ + largo_ - desde;
      std::memmove(buf_.get(), buf_.get() + (desde - base_), static_cast<std::size_t>(quedan));
      base_ = desde;
      largo_ = quedan;
    }
    const std::int64_t quiero = std::min(tam_, base_ + capacidad_);
    while (base_ + largo_ < quiero) {
      const std::size_t n = f_.lee_en(base_ + largo_, buf_.get() + largo_, static_cast<std::size_t>(quiero - base_ - largo_));
      if (n == 0) break;
      largo_ += static_cast<std::int64_t>(n);
    }
    // A file that shrank while it was read has no more positions to offer.
    if (base_ + largo_ < hasta) throw CorteLectura{};
  }
  const unsigned char* en(std::int64_t pos) const { return reinterpret_cast<const unsigned char*>(buf_.get()) + (pos - base_); }

  struct CorteLectura {};

 private:
  Fichero& f_;
  const std::int64_t tam_;
  const std::int64_t capacidad_;
  std::unique_ptr<char[]> buf_;
  std::int64_t base_ = 0;
  std::int64_t largo_ = 0;
};

std::uint64_t mezcla(std::uint32_t debil) { return debil * 0x9E3779B97F4A7C15ull; }

}  // namespace

Cotejo coteja(const MapaBloques& mapa, Fichero& viejo, std::int64_t tam_viejo, const std::function<void()>& mira) {
  Cotejo c;
  const std::size_t n = mapa.bloques.size();
  c.origen.assign(n, -1);
  if (n == 0 || tam_viejo <= 0) return c;
  const std::int64_t b = mapa.bloque;
  const std::size_t completos = mapa.tam % b == 0 ? n : n - 1;

  // The full blocks by weak checksum, and a bit per checksum class in front of
  // them: most positions of changed bytes cost one bit.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> indice;
  indice.reserve(completos);
  for (std::size_t k = 0; k < completos; ++k) indice.emplace_back(mapa.bloques[k].debil, static_cast<std::uint32_t>(k));
  std::sort(indice.begin(), indice.end());
  const int bits = std::max(16, static_cast<int>(std::bit_width(std::max<std::size_t>(completos, 1) * 16 - 1)));
  std::vector<std::uint64_t> filtro((std::size_t{1} << bits) / 64, 0);
  auto clase = [&](std::uint32_t d) { return static_cast<std::size_t>(mezcla(d) >> (64 - bits)); };
  for (const auto& [d, k] : indice) filtro[clase(d) / 64] |= std::uint64_t{1} << (clase(d) % 64);

  Ventana v(viejo, tam_viejo, b);
  try {
    if (completos > 0 && tam_viejo >= b) {
      std::int64_t p = 0, visto = 0;
      // A window known not to match: the same bytes again need no digest.
      std::int64_t sin_par = -1;
      SumaDebil s;
      v.asegura(0, b);
      s.actualiza(v.en(0), static_cast<std::size_t>(b));
      for (;;) {
        if (p - visto >= kLectura) {
          visto = p;
          if (mira) mira();
        }
        const std::uint32_t d = s.valor();
        bool hallado = false;
        if (sin_par != p && (filtro[clase(d) / 64] >> (clase(d) % 64) & 1) != 0) {
          auto desde = std::lower_bound(indice.begin(), indice.end(), std::make_pair(d, std::uint32_t{0}));
          if (desde != indice.end() && desde->first == d) {
            const std::uint64_t f = xxh64(v.en(p), static_cast<std::size_t>(b));
            for (auto it = desde; it != indice.end() && it->first == d; ++it) {
              if (mapa.bloques[it->second].fuerte != f) continue;
              hallado = true;
              if (c.origen[it->second] < 0) c.origen[it->second] = p;
            }
            if (!hallado) sin_par = p;
          }
        }
        if (hallado) {
          p += b;
          if (p + b > tam_viejo) break;
          v.asegura(p, p + b);
          s = SumaDebil{};
          s.actualiza(v.en(p), static_cast<std::size_t>(b));
          continue;
        }
        if (p + b >= tam_viejo) break;
        v.asegura(p, p + b + 1);
        const unsigned char sale = *v.en(p), entra = *v.en(p + b);
        s.rueda(sale, entra, static_cast<std::uint32_t>(b));
        if (sin_par == p && sale == entra) sin_par = p + 1;
        ++p;
      }
    }
    // The short last block: where it was (an edit), at the old file's end (an
    // insertion or a deletion before it), or right after the block before it.
    if (completos < n) {
      const std::size_t k = n - 1;
      const std::int64_t largo = mapa.largo(k);
      std::vector<std::int64_t> sitios = {mapa.inicio(k), tam_viejo - largo};
      if (k > 0 && c.origen[k - 1] >= 0) sitios.push_back(c.origen[k - 1] + b);
      for (std::int64_t sitio : sitios) {
        if (sitio < 0 || sitio + largo > tam_viejo) continue;
        v.asegura(sitio, sitio + largo);
        SumaDebil s;
        s.actualiza(v.en(sitio), static_cast<std::size_t>(largo));
        if (s.valor() != mapa.bloques[k].debil) continue;
        if (xxh64(v.en(sitio), static_cast<std::size_t>(largo)) != mapa.bloques[k].fuerte) continue;
        c.origen[k] = sitio;
        break;
      }
    }
  } catch (const Ventana::CorteLectura&) {
    // What was found so far stays a candidate; each is proven where it is used.
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (c.origen[k] >= 0) c.bytes_hallados += mapa.largo(k);
  }
  return c;
}

}  // namespace tvh
