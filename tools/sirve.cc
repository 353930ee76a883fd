// tvh-sirve: serves a folder over HTTP with byte ranges, for the demo store.
// Loopback only unless told otherwise.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* USO = R"(uso: tvh-sirve --carpeta DIR [--puerto N] [--host 127.0.0.1]
  --carpeta DIR    carpeta que se sirve en /
  --puerto N       puerto (8080); 0 elige uno libre
  --host H         dirección en la que escucha (127.0.0.1)
)";

std::atomic<bool> parar{false};

extern "C" void al_recibir_senal(int) { parar = true; }

int uso(const std::string& motivo) {
  std::fprintf(stderr, "tvh-sirve: %s\n%s", motivo.c_str(), USO);
  return 2;
}

// The file under `raiz` for a decoded request path; empty when the path could
// leave the folder or names no regular file.
fs::path fichero_de(const fs::path& raiz, const std::string& ruta) {
  if (ruta.empty() || ruta[0] != '/' || ruta.find('\0') != std::string::npos) return {};
  fs::path rel = fs::path(ruta.substr(1)).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return {};
  fs::path p = raiz / rel;
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? p : fs::path();
}

// One stretch of a response body: literal text, or bytes of the file.
struct Pieza {
  std::string texto;
  std::int64_t desde = 0;
  std::int64_t largo = 0;  // of the file stretch; the text's own size otherwise
  std::int64_t tam() const { return texto.empty() ? largo : static_cast<std::int64_t>(texto.size()); }
};

// Answers GET/HEAD for a file, reading only the bytes a range asks for.
// httplib's mount point reads the whole file on every request (each 4 MiB range of
// a 100 MB file took over half a second), and its own range handling for content
// providers does not clamp the end, never answers 416 and writes "/0" as the
// length of multi-range parts. So ranges are resolved here and httplib's are
// cleared (the request object is not const; only the handler's view is).
void sirve_fichero(const fs::path& p, const httplib::Request& req, httplib::Response& res) {
  std::error_code ec;
  const auto tam = static_cast<std::int64_t>(fs::file_size(p, ec));
  auto f = std::make_shared<std::ifstream>(p, std::ios::binary);
  if (ec || !*f) {
    res.status = 500;
    return;
  }
  const std::string tipo = p.extension() == ".json" ? "application/json" : "application/octet-stream";
  const std::string total = "/" + std::to_string(tam);

  // Ranges as [primero, ultimo], clamped; unsatisfiable ones dropped.
  std::vector<std::pair<std::int64_t, std::int64_t>> rangos;
  for (auto [a, b] : req.ranges) {
    std::int64_t primero = a, ultimo = b;
    if (a < 0) {  // "-n": the last n bytes
      primero = std::max<std::int64_t>(0, tam - b);
      ultimo = tam - 1;
      if (b == 0) continue;
    } else if (b < 0 || b >= tam) {
      ultimo = tam - 1;
    }
    if (primero < tam && primero <= ultimo) rangos.emplace_back(primero, ultimo);
  }
  const bool con_rangos = !req.ranges.empty();
  const_cast<httplib::Request&>(req).ranges.clear();

  std::vector<Pieza> piezas;
  std::string tipo_respuesta = tipo;
  if (!con_rangos) {
    res.status = 200;
    piezas.push_back({{}, 0, tam});
  } else if (rangos.empty()) {
    res.status = 416;
    res.set_header("Content-Range", "bytes *" + total);
    return;
  } else if (rangos.size() == 1) {
    res.status = 206;
    auto [a, b] = rangos[0];
    res.set_header("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + total);
    piezas.push_back({{}, a, b - a + 1});
  } else {
    res.status = 206;
    const std::string limite = "tvh-sirve-limite-7f3a9c";
    tipo_respuesta = "multipart/byteranges; boundary=" + limite;
    for (auto [a, b] : rangos) {
      piezas.push_back({"--" + limite + "\r\nContent-Type: " + tipo + "\r\nContent-Range: bytes " +
                            std::to_string(a) + "-" + std::to_string(b) + total + "\r\n\r\n",
                        0, 0});
      piezas.push_back({{}, a, b - a + 1});
      piezas.push_back({"\r\n", 0, 0});
    }
    piezas.push_back({"--" + limite + "--\r\n", 0, 0});
  }
  std::int64_t largo = 0;
  for (const Pieza& x : piezas) largo += x.tam();
  if (largo == 0) {
    // A provider of length 0 would go out with no Content-Length at all.
    res.set_content(std::string(), tipo_respuesta);
    return;
  }

  auto buf = std::make_shared<std::vector<char>>(std::size_t{1} << 20);
  res.set_content_provider(
      static_cast<std::size_t>(largo), tipo_respuesta,
      [f, buf, piezas = std::move(piezas)](std::size_t desde, std::size_t, httplib::DataSink& sink) {
        // Sends some bytes from response offset `desde`; httplib calls again for the rest.
        auto pos = static_cast<std::int64_t>(desde);
        for (const Pieza& x : piezas) {
          if (pos >= x.tam()) {
            pos -= x.tam();
            continue;
          }
          if (!x.texto.empty()) return sink.write(x.texto.data() + pos, static_cast<std::size_t>(x.tam() - pos));
          auto k = static_cast<std::size_t>(std::min<std::int64_t>(x.largo - pos, static_cast<std::int64_t>(buf->size())));
          f->clear();
          f->seekg(static_cast<std::streamoff>(x.desde + pos));
          f->read(buf->data(), static_cast<std::streamsize>(k));
          if (f->gcount() != static_cast<std::streamsize>(k)) return false;  // the file shrank
          return sink.write(buf->data(), k);
        }
        return false;
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::string carpeta, host = "127.0.0.1";
  int puerto = 8080;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--ayuda" || args[0] == "--help" || args[0] == "-h")) {
    std::fputs(USO, stdout);
    return 0;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--carpeta" && a != "--puerto" && a != "--host") return uso("argumento inesperado: '" + a + "'");
    if (i + 1 >= args.size() || args[i + 1].empty()) return uso("falta el valor de " + a);
    const std::string& v = args[++i];
    if (a == "--carpeta") {
      carpeta = v;
    } else if (a == "--host") {
      host = v;
    } else {
      auto [fin, ec] = std::from_chars(v.data(), v.data() + v.size(), puerto);
      if (ec != std::errc() || fin != v.data() + v.size() || puerto < 0 || puerto > 65535) {
        return uso("--puerto pide un número entre 0 y 65535: '" + v + "'");
      }
    }
  }
  if (carpeta.empty()) return uso("falta --carpeta");
  std::error_code ec;
  if (!fs::is_directory(carpeta, ec)) return uso("no es una carpeta: '" + carpeta + "'");
  const fs::path raiz = fs::absolute(carpeta);

  httplib::Server servidor;
  // GET and HEAD.
  servidor.Get(R"(/.*)", [&raiz](const httplib::Request& req, httplib::Response& res) {
    fs::path p = fichero_de(raiz, req.path);
    if (p.empty()) {
      res.status = 404;
      return;
    }
    sirve_fichero(p, req, res);
  });
  // The launcher keeps several connections alive at once: the default pool of 8
  // threads would make the ninth wait, and the default 5 requests per connection
  // would close them far more often than a real store does.
  servidor.new_task_queue = [] { return new httplib::ThreadPool(32); };
  servidor.set_keep_alive_max_count(1000);

  if (puerto == 0) {
    puerto = servidor.bind_to_any_port(host);
  } else if (!servidor.bind_to_port(host, puerto)) {
    puerto = -1;
  }
  if (puerto < 0) {
    std::fprintf(stderr, "tvh-sirve: no se pudo escuchar en %s\n", host.c_str());
    return 1;
  }

  std::signal(SIGINT, al_recibir_senal);
  std::signal(SIGTERM, al_recibir_senal);
  std::atomic<bool> terminado{false};
  std::thread escucha([&] {
    servidor.listen_after_bind();
    terminado = true;
    parar = true;
  });
  // The socket already listens: clients that connect now wait in the backlog.
  std::printf("sirviendo %s en http://%s:%d/\n", carpeta.c_str(), host.c_str(), puerto);
  std::fflush(stdout);

  // A signal handler may only set a flag; stopping the server happens here. stop()
  // is repeated because it does nothing until the listening loop has started.
  while (!parar) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (!terminado) {
    servidor.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  escucha.join();
  return 0;
}
