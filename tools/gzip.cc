#include "tools/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace tvh {

namespace {

// The input is compressed in pieces of this size, each primed with the 32 KiB
// before it (what deflate could have referred back to) and ended on a byte
// boundary: the pieces' streams one after another are one deflate stream. The
// pieces are fixed by the input alone, so the bytes do not depend on how many
// threads made them.
constexpr std::size_t kPieza = std::size_t{1} << 20;
constexpr std::size_t kVentana = std::size_t{32} << 10;

[[noreturn]] void falla() { throw Error("no se pudo comprimir el manifest (zlib)"); }

// Raw deflate of `pieza` at the best compression, with `diccionario` before it;
// `ultima` ends the stream, any other ends on a byte boundary without ending it.
std::string desinfla(std::string_view diccionario, std::string_view pieza, bool ultima) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) falla();
  struct Cierre {
    z_stream& z;
    ~Cierre() { deflateEnd(&z); }
  } cierre{z};
  if (!diccionario.empty() &&
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(diccionario.data()), static_cast<uInt>(diccionario.size())) != Z_OK) {
    falla();
  }
  std::string salida(static_cast<std::size_t>(deflateBound(&z, static_cast<uLong>(pieza.size()))) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pieza.data()));
  z.avail_in = static_cast<uInt>(pieza.size());
  std::size_t hecho = 0;
  for (;;) {
    if (hecho == salida.size()) salida.resize(salida.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(salida.data() + hecho);
    const auto cabe = static_cast<uInt>(salida.size() - hecho);
    z.avail_out = cabe;
    const int r = deflate(&z, ultima ? Z_FINISH : Z_SYNC_FLUSH);
    if (r == Z_STREAM_ERROR) falla();
    hecho += cabe - z.avail_out;
    if (ultima ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
  }
  salida.resize(hecho);
  // Held until every piece is done: only what it takes.
  salida.shrink_to_fit();
  return salida;
}

void agrega_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string gzip(std::string_view datos, unsigned hilos) {
  const std::size_t piezas = std::max<std::size_t>(1, (datos.size() + kPieza - 1) / kPieza);
  std::vector<std::string> hechas(piezas);
  std::atomic<std::size_t> siguiente{0};
  std::mutex m;
  std::exception_ptr error;
  auto trabaja = [&] {
    for (std::size_t i = siguiente++; i < piezas; i = siguiente++) {
      try {
        const std::size_t desde = i * kPieza;
        const std::string_view diccionario = datos.substr(desde - std::min(desde, kVentana), std::min(desde, kVentana));
        hechas[i] = desinfla(diccionario, datos.substr(desde, kPieza), i + 1 == piezas);
      } catch (...) {
        std::lock_guard lk(m);
        if (!error) error = std::current_exception();
        return;
      }
    }
  };
  std::vector<std::thread> otros;
  for (std::size_t h = 1; h < std::min<std::size_t>(std::max(1u, hilos), piezas); ++h) otros.emplace_back(trabaja);
  trabaja();
  for (auto& h : otros) h.join();
  if (error) std::rethrow_exception(error);

  // RFC 1952: no name, no time; extra flags 2 (the best compression); 255 is
  // "unknown system", where zlib would write the one it was built for.
  std::string salida = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\x02', '\xff'};
  std::size_t total = salida.size() + 8;
  for (const std::string& h : hechas) total += h.size();
  salida.reserve(total);
  for (const std::string& h : hechas) salida += h;
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t desde = 0; desde < datos.size(); desde += kPieza) {
    const std::string_view p = datos.substr(desde, kPieza);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size()));
  }
  agrega_le32(salida, static_cast<std::uint32_t>(crc));
  agrega_le32(salida, static_cast<std::uint32_t>(datos.size() & 0xffffffffu));
  return salida;
}

}  // namespace tvh
