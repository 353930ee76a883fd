/*
 * Gives tests temporary folders, whole-file reading and writing, repeatable bytes, gzip both ways,
 * a digest of an installed tree, polling with a deadline and a clock that moves only when told.
 * The clock keeps its time, recorded sleeps and pending actions under one mutex. Both sleeping and
 * advancing change the time first, release the mutex, and then run the actions that have come due
 * on the calling thread.
 */
#include "tests/soporte/utiles.h"

#include <zlib.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/md5.h"

namespace tvh::prueba {

CarpetaTemporal::CarpetaTemporal() {
  // The counter tells apart folders made by this process, the random number those of different
  // processes.
  static std::atomic<int> n{0};
  std::random_device rd;
  ruta_ = fs::temp_directory_path() /
          ("tvh-prueba-" + std::to_string(rd()) + "-" + std::to_string(n++));
  fs::create_directories(ruta_);
}

CarpetaTemporal::~CarpetaTemporal() {
  termina_procesos_de(ruta_);
  // Errors are collected here and dropped, since an exception leaving a destructor would end the
  // test program.
  std::error_code ec;
  // Tests may leave read-only folders behind; give write rights back first.
  for (auto it = fs::recursive_directory_iterator(ruta_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iterator visits only what lies inside, so the folder itself needs its own turn.
  fs::permissions(ruta_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(ruta_, ec);
}

void escribe(const fs::path& p, const std::string& datos) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(datos.data(), static_cast<std::streamsize>(datos.size()));
  if (!f) throw std::runtime_error("no se pudo escribir " + p.string());
}

// Through the platform: std::filesystem on mingw-w64 keeps whole seconds only.
void fija_hora_ns(const fs::path& p, std::int64_t ns) { fija_hora_modificacion(p, ns); }

std::string lee(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("no se pudo leer " + p.string());
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string bytes_azar(std::size_t n, std::uint32_t semilla) {
  std::mt19937_64 g(semilla);
  std::string s(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = g();
    // Bytes are taken lowest first by shifting, so the result does not depend on the machine's
    // byte order. For n = 10, one number fills bytes 0 to 7 and the two lowest bytes of the next
    // fill 8 and 9.
    for (int k = 0; k < 8; ++k) s[i + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
  }
  for (std::uint64_t v = g(); i < n; ++i, v >>= 8) s[i] = static_cast<char>(v);
  return s;
}

std::string gunzip(const std::string& datos) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("gunzip: zlib no arranca");
  std::string r;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
  z.avail_in = static_cast<uInt>(datos.size());
  int e = Z_OK;
  // Input that is empty or cut short ends the loop too: inflate can make no progress and returns
  // Z_BUF_ERROR, which the check below refuses.
  while (e == Z_OK) {
    char b[65536];
    z.next_out = reinterpret_cast<Bytef*>(b);
    z.avail_out = sizeof b;
    e = inflate(&z, Z_NO_FLUSH);
    r.append(b, sizeof b - z.avail_out);
  }
  // Bytes left after the end of the member, such as a second member, are refused as well.
  const bool entero = e == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!entero) throw std::runtime_error("gunzip: no es un miembro gzip entero");
  return r;
}

std::map<std::string, std::string> arbol_instalado(const fs::path& raiz) {
  std::map<std::string, std::string> r;
  for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = utf8_de_ruta(it->path().lexically_relative(raiz).generic_u8string());
    // Compares the whole relative path, so only a `.tvh` directly under `raiz` is left out;
    // "a/.tvh" is listed.
    if (rel == ".tvh") {
      it.disable_recursion_pending();
      continue;
    }
    r[rel] = it->is_directory() ? "/" : md5_hex(lee(it->path()));
  }
  return r;
}

std::string comprime_gzip(std::string_view datos) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives room for the worst case, so a single call with Z_FINISH can end the stream;
  // the string is then cut to the bytes written.
  std::string salida(deflateBound(&z, static_cast<uLong>(datos.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
  z.avail_in = static_cast<uInt>(datos.size());
  z.next_out = reinterpret_cast<Bytef*>(salida.data());
  z.avail_out = static_cast<uInt>(salida.size());
  const int r = deflate(&z, Z_FINISH);
  salida.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  return salida;
}

double RelojFalso::ahora() {
  std::lock_guard<std::mutex> g(m_);
  return t_;
}

void RelojFalso::duerme(double segundos) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!quieto_) t_ += segundos;
    esperas_.push_back(segundos);
  }
  // The real pause is taken without the mutex, so other threads can read the clock meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(ritmo_ms_.load()));
  ejecuta_vencidas();
}

bool RelojFalso::vigila(Aviso& aviso, double) {
  return espera_real(aviso, static_cast<double>(ritmo_ms_.load()) / 1000.0);
}

void RelojFalso::ritmo(std::chrono::milliseconds real) { ritmo_ms_ = real.count(); }

void RelojFalso::avanza(double segundos) {
  {
    std::lock_guard<std::mutex> g(m_);
    t_ += segundos;
  }
  ejecuta_vencidas();
}

void RelojFalso::en(double instante, std::function<void()> accion) {
  std::lock_guard<std::mutex> g(m_);
  // Nothing runs here, even if `instante` has passed: the action waits for the next sleep or
  // advance. Actions with equal moments keep the order in which they were added.
  acciones_.emplace(instante, std::move(accion));
}

void RelojFalso::quieto(bool si) {
  std::lock_guard<std::mutex> g(m_);
  quieto_ = si;
}

// Outside the lock: an action may read or move the clock.
void RelojFalso::ejecuta_vencidas() {
  // Takes one action per round and looks at the time again, so an action that advances the clock
  // or adds another due one is followed up. Each is erased before it runs, so two threads cannot
  // both run it.
  for (;;) {
    std::function<void()> accion;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = acciones_.begin();
      if (it == acciones_.end() || it->first > t_) return;
      accion = std::move(it->second);
      acciones_.erase(it);
    }
    accion();
  }
}

std::vector<double> RelojFalso::esperas() {
  std::lock_guard<std::mutex> g(m_);
  return esperas_;
}

std::vector<double> RelojFalso::esperas_salvo(double excluida) {
  std::vector<double> r;
  for (double e : esperas()) {
    // An exact comparison: the length must be the very value that was passed to duerme.
    if (e != excluida) r.push_back(e);
  }
  return r;
}

bool espera_hasta(const std::function<bool()>& condicion, std::chrono::milliseconds plazo) {
  auto fin = std::chrono::steady_clock::now() + plazo;
  while (std::chrono::steady_clock::now() < fin) {
    if (condicion()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look, for a condition that came true during the final pause; with a `plazo` of 0 it is
  // the only one.
  return condicion();
}

std::string error_de(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(sin error)";
}

}  // namespace tvh::prueba
