// The verification pass: which entries of the manifest must be fetched.
#include <algorithm>
#include <map>
#include <set>
#include <cstdint>
#include <optional>
#include <atomic>
#include <exception>
#include <functional>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "comun/texto_fallo.h"
#include "engine/grupo_hilos.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/ficheros.h"
#include "platform/servicios.h"

namespace tvh {

namespace {

// The name of `real` below `raiz_real` (both as ruta_real gives them), in UTF-8
// with `/` between components.
std::string relativa_real(const fs::path& real, const fs::path& raiz_real) {
  std::string r = utf8_de_ruta(real), base = utf8_de_ruta(raiz_real);
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  r.erase(0, std::min(r.size(), base.size() + 1));
  std::replace(r.begin(), r.end(), '\\', '/');
  return r;
}

// The listed file `real` (as ruta_real gives it) is, when it lies behind a
// folder link of the install folder: each folder the manifest's files lie in,
// found where it really is, names the file under it as the manifest does.
class CarpetasReales {
 public:
  CarpetasReales(const fs::path& raiz, const Manifest& m) : raiz_(raiz), m_(m) {}
  std::optional<std::string> nombre_de(const fs::path& real) {
    if (!hechas_) {
      hechas_ = true;
      std::string relativa;
      for (const Entrada& e : m_.entradas()) {
        try {
          ruta_relativa_segura(e.ruta, relativa);
        } catch (const Error&) {
          continue;
        }
        const std::size_t barra = relativa.rfind('/');
        const std::string carpeta = barra == std::string::npos ? std::string() : relativa.substr(0, barra);
        if (!vistas_.insert(carpeta).second) continue;
        if (std::optional<fs::path> r = ruta_real(raiz_ / ruta_de_utf8(carpeta))) reales_.emplace(*r, carpeta);
      }
    }
    auto it = reales_.find(real.parent_path());
    if (it == reales_.end()) return std::nullopt;
    const std::string nombre = utf8_de_ruta(real.filename());
    return it->second.empty() ? nombre : it->second + "/" + nombre;
  }

 private:
  const fs::path& raiz_;
  const Manifest& m_;
  bool hechas_ = false;
  std::set<std::string> vistas_;
  std::map<fs::path, std::string> reales_;
};

// A file that `files` also lists is part of the client: a slip in `borrar` must not
// delete it at every pass, whatever spelling names it (another case, a Windows
// short name, a link to it): the file a name would delete is found by its real
// name first. Folder links inside the install folder are followed, as by every
// other step (a client folder moved to another disk is the client still); a name
// that is itself a link goes as a link, and what it points to stays.
// `guarda` spares an obsolete file a download is about to copy from.
void borra_obsoletos(const std::vector<std::string>& borrar, const fs::path& raiz, const Manifest& m,
                     const FuncionLog& log, const std::function<bool(const std::string&, const fs::path&)>& guarda) {
  const RutasVistas& ficheros = m.rutas();
  std::optional<fs::path> raiz_real;
  CarpetasReales carpetas(raiz, m);
  for (const std::string& rel : borrar) {
    try {
      fs::path p = ruta_segura(raiz, rel);
      if (ficheros.busca(rel)) {
        log("no se borra '" + rel + "': está en la lista de archivos del manifest");
        continue;
      }
      if (!es_fichero(p)) continue;
      if (!raiz_real) raiz_real = ruta_real(raiz);
      std::optional<fs::path> real = ruta_real(p);
      if (!raiz_real || !real) continue;
      std::optional<std::string> nombre;
      if (esta_dentro(*real, *raiz_real)) {
        nombre = relativa_real(*real, *raiz_real);
      } else {
        nombre = carpetas.nombre_de(*real);
      }
      if (nombre) {
        if (std::optional<std::string_view> listado = ficheros.busca(*nombre)) {
          log("no se borra '" + rel + "': es el archivo '" + std::string(*listado) + "' de la lista del manifest");
          continue;
        }
      }
      if (guarda(rel, p)) {
        log("no se borra '" + rel + "' todavía: tiene los bytes de un archivo que falta, que se copiará de él");
        continue;
      }
      borra(p);
    } catch (...) {
      // An obsolete file that cannot go stays; the next pass tries again.
    }
  }
}

// The side files of a download of an entry the manifest no longer lists would stay
// for ever: nothing else ever names them. Only those provably the launcher's go
// (noted when made, or a chunk state of its own and the `.part` it was written
// for): a browser's "nuevo.zip.part" or an addon's "zonas.part.json" are the
// player's. The walk keeps to the folder's own names; the notes name the rest.
void borra_restos(const fs::path& raiz, const RutasVistas& ficheros, RegistroPartes& registro,
                  const FuncionLog& log) {
  auto entrada_de = [](std::string_view rel) -> std::optional<std::string_view> {
    for (std::string_view sufijo : kSufijosLaterales) {
      if (rel.size() <= sufijo.size()) continue;
      if (clave_de_ruta(rel.substr(rel.size() - sufijo.size())) == clave_de_ruta(sufijo)) {
        return rel.substr(0, rel.size() - sufijo.size());
      }
    }
    return std::nullopt;
  };
  std::vector<std::string> restos;
  std::set<std::string> vistos;
  // Of a listed entry, what a cut between two steps of its download leaves: a
  // state's temporary (the next write makes its own) and a state without its
  // `.part` (it vouches for nothing then).
  std::vector<std::string> cortados;
  try {
    recorre_carpeta(raiz, [&](std::string_view rel, Tipo tipo) {
      if (tipo != Tipo::fichero) return;
      if (clave_de_ruta(rel.substr(0, rel.find('/'))) == ".TVH") return;
      std::optional<std::string_view> entrada = entrada_de(rel);
      if (entrada && !ficheros.busca(*entrada)) {
        restos.emplace_back(rel);
        vistos.insert(clave_de_ruta(rel));
      } else if (entrada) {
        const std::string_view sufijo = rel.substr(entrada->size());
        fs::path part = raiz / ruta_de_utf8(*entrada);
        part += ".part";
        if (clave_de_ruta(sufijo) == clave_de_ruta(".part.json.tmp") ||
            (clave_de_ruta(sufijo) == clave_de_ruta(".part.json") && tipo_de(part) == Tipo::nada)) {
          cortados.emplace_back(rel);
        }
      }
    });
  } catch (...) {
    return;  // an install folder that cannot be read has nothing to clean yet
  }
  for (const auto& [rel, id] : registro.notas()) {
    std::optional<std::string_view> entrada = entrada_de(rel);
    if (entrada && !ficheros.busca(*entrada) && vistos.insert(clave_de_ruta(rel)).second) restos.push_back(rel);
  }
  // Judged before any goes: a state is the proof of the `.part` beside it.
  std::vector<std::string> propios;
  for (const std::string& rel : restos) {
    if (lateral_propio(raiz, rel, registro)) propios.push_back(rel);
  }
  std::set<std::string> idos;
  for (const std::string& rel : propios) {
    try {
      borra(raiz / ruta_de_utf8(rel));
      idos.insert(rel);
      log("se borra '" + rel + "': resto de una descarga de un archivo que ya no está en el manifest");
    } catch (...) {
    }
  }
  for (const std::string& rel : cortados) {
    if (!lateral_propio(raiz, rel, registro)) continue;
    try {
      borra(raiz / ruta_de_utf8(rel));
      idos.insert(rel);
      log("se borra '" + rel + "': resto de una descarga interrumpida");
    } catch (...) {
    }
  }
  // The notes keep what is still there as it was made.
  registro.conserva([&](const std::string& rel, const Identidad& id) {
    if (idos.count(rel) != 0) return false;
    const std::optional<Identidad> ahora = identidad(raiz / ruta_de_utf8(rel));
    return ahora && ahora->mismo_fichero(id);
  });
}
}  // namespace

void Motor::lectura_fallida(const std::string& rel, const std::exception& ex) {
  log_(rel + ": el disco devolvió un error de lectura, se vuelve a descargar: " + texto_fallo(ex));
  ev_.pon(ev::ErrorLectura{rel});
}

int Motor::hilos_para_verificar() const {
  if (hilos_verificacion_ > 0) return hilos_verificacion_;
  // Several readers on a rotating disk would turn one stream into seeks.
  const std::optional<bool> giratorio = disco_giratorio(raiz_);
  if (!giratorio || *giratorio) return 1;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {
// What the look at one entry found.
enum class Visto : std::uint8_t { bien, falta, verificar };

// A failure met while looking at the entries: a pass fails as the first entry in
// the manifest's order that cannot be judged would make it fail.
struct FalloEntrada {
  std::size_t indice = SIZE_MAX;
  bool en_la_ruta = false;  // its path is malformed (judged before its repetition)
  std::exception_ptr error;
};

// Below this many entries per worker the threads would cost more than they save.
constexpr std::size_t kEntradasPorObrero = 2048;

// The bytes of `e` in the chunks whose digests in `vistos` (the hex digests of a
// file of its size, one after another, chunks of `trozo`) are not the manifest's:
// what a repair of that file fetches at most. The whole file without such a list.
std::int64_t bytes_distintos(const Entrada& e, std::string_view vistos, std::int64_t trozo) {
  if (e.trozos.empty() || trozo <= 0 || vistos.size() != 32 * e.trozos.size()) return e.tam;
  std::int64_t n = 0;
  for (std::size_t i = 0; i < e.trozos.size(); ++i) {
    if (vistos.compare(32 * i, 32, e.trozos[i].hex()) == 0) continue;
    const std::int64_t ini = static_cast<std::int64_t>(i) * trozo;
    n += std::min(trozo, e.tam - ini);
  }
  return n;
}
}  // namespace

std::vector<std::uint32_t> Motor::comprobar(bool completo) {
  // Before anything is looked at: another installer on this folder would change
  // it under this pass.
  const std::unique_ptr<Cerrojo> cerrojo = toma_cerrojo(false);
  cache_.asegura();
  a_traer_ = 0;
  // The storage is asked once per pass, and only when there is work to share.
  std::optional<std::size_t> por_disco;
  const std::function<std::size_t()> hilos_disco = [&] {
    if (!por_disco) por_disco = static_cast<std::size_t>(hilos_para_verificar());
    return *por_disco;
  };
  Vistas vistas = mira_entradas(completo, hilos_disco);
  std::vector<std::uint32_t>& falta = vistas.falta;
  if (!vistas.verificar.empty()) {
    const std::vector<std::uint32_t> distintos = verifica(vistas.verificar, hilos_disco);
    falta.insert(falta.end(), distintos.begin(), distintos.end());
    guarda_cache();
  }
  quita_sobrantes(falta);
  return falta;
}

Motor::Vistas Motor::mira_entradas(bool completo, const std::function<std::size_t()>& hilos_disco) {
  const std::vector<Entrada>& entradas = m_.entradas();
  const std::size_t cuantas = entradas.size();
  // A warm check of a whole client is nothing but this look at every entry: one
  // system call per file, no allocation per entry, and on storage that takes
  // several readers, a share of the entries per core. An entry's fault is met
  // where the key it lacks would be needed, as it always was.
  std::vector<Visto> visto(cuantas, Visto::bien);
  auto mira = [&](std::size_t desde, std::size_t hasta, FalloEntrada& fallo) {
    AtributosBajo bajo_raiz(raiz_);
    std::string relativa;
    for (std::size_t i = desde; i < hasta; ++i) {
      const Entrada& e = entradas[i];
      const FallosEntrada* f = m_.fallos(e);
      bool ruta_leida = false;
      try {
        if (f != nullptr && !f->ruta.empty()) throw Error(f->ruta);
        ruta_relativa_segura(e.ruta, relativa);
        ruta_leida = true;
        std::optional<Atributos> a = bajo_raiz.de(relativa);
        if (!a) {
          visto[i] = Visto::falta;
          a_traer_ += e.tam;
          continue;
        }
        if (f != nullptr && !f->tam.empty()) throw Error(f->tam);
        if (a->tam != e.tam) {
          if (!(e.mutable_ && !completo)) {
            visto[i] = Visto::falta;
            a_traer_ += e.tam;
          }
          continue;
        }
        if (e.mutable_ && !completo) continue;
        if (f != nullptr && !f->md5.empty()) throw Error(f->md5);
        std::optional<bool> ok;
        if (!completo) {
          ok = cache_.ok(e, *a);
        }
        if (!ok.has_value()) {
          visto[i] = Visto::verificar;
        } else if (!*ok) {
          visto[i] = Visto::falta;
          // A check that hashed it before recorded its chunks beside it.
          std::optional<std::pair<std::string, std::string>> vistos = cache_.trozos(e.ruta, *a);
          a_traer_ += bytes_distintos(e, vistos ? std::string_view(vistos->first) : std::string_view(), trozo_);
        }
      } catch (...) {
        fallo = FalloEntrada{i, !ruta_leida, std::current_exception()};
        return;
      }
    }
  };
  const std::size_t obreros =
      cuantas / kEntradasPorObrero < 2 ? 1 : std::min(cuantas / kEntradasPorObrero, hilos_disco());
  std::vector<FalloEntrada> fallos(obreros);
  if (obreros == 1) {
    mira(0, cuantas, fallos[0]);
  } else {
    // Contiguous shares: the files of one folder stay with one worker. A share no
    // thread could be had for is looked at here.
    GrupoHilos grupo;
    for (std::size_t k = 0; k < obreros; ++k) {
      auto parte = [&mira, &fallo = fallos[k], desde = cuantas * k / obreros, hasta = cuantas * (k + 1) / obreros] {
        try {
          mira(desde, hasta, fallo);
        } catch (...) {
          fallo = FalloEntrada{desde, false, std::current_exception()};
        }
      };
      if (!grupo.lanza(parte)) parte();
    }
    grupo.une();
  }
  FalloEntrada primero;
  for (const FalloEntrada& f : fallos) {
    if (f.indice < primero.indice) primero = f;
  }

  // Two entries naming one file, in order: the second is the fault, unless an
  // earlier entry already failed.
  for (std::size_t i = 0; i < cuantas && i <= primero.indice; ++i) {
    if (i == primero.indice && primero.en_la_ruta) break;
    const FallosEntrada* f = m_.fallos(entradas[i]);
    if (f != nullptr && f->ruta.empty() && !f->repetida.empty()) throw Error(f->repetida);
  }
  if (primero.error) std::rethrow_exception(primero.error);

  Vistas r;
  for (std::size_t i = 0; i < cuantas; ++i) {
    if (visto[i] == Visto::falta) r.falta.push_back(static_cast<std::uint32_t>(i));
    if (visto[i] == Visto::verificar) r.verificar.push_back(static_cast<std::uint32_t>(i));
  }
  return r;
}


std::vector<std::uint32_t> Motor::verifica(const std::vector<std::uint32_t>& verificar,
                                           const std::function<std::size_t()>& hilos_disco) {
  const std::vector<Entrada>& entradas = m_.entradas();
  const std::int64_t total_pasada = suma_tamanos(m_, verificar);
  std::mutex m_avance;
  std::int64_t hecho = 0;
  const double inicio = reloj().ahora();
  // Several files at once: the count is shared, and taken and posted under one
  // lock so that the events stay in order.
  auto avance = [&](std::int64_t n) {
    std::lock_guard<std::mutex> g(m_avance);
    hecho += n;
    // About one event per 64 MiB hashed, whatever the file sizes.
    if (hecho % 67108864 < 4194304) {
      ev_.pon(ev::Verifica{hecho, total_pasada, reloj().ahora() - inicio});
    }
  };
  // The workers stop on the player's pause and on the first failure among them.
  Bandera alto;
  std::vector<char> distinto(verificar.size(), 0);
  std::atomic<std::size_t> siguiente{0};
  std::mutex m_fallo;
  std::exception_ptr fallo;
  auto obrero = [&] {
    try {
      for (std::size_t i = siguiente++; i < verificar.size() && !alto.puesta(); i = siguiente++) {
        const Entrada& e = entradas[verificar[i]];
        const std::string rel(e.ruta);
        fs::path p = ruta_segura(raiz_, rel);
        auto cuenta = [&](std::int64_t n) {
          avance(n);
          if (parar_.puesta()) alto.pon();
        };
        // The digest is recorded with the size and time the file had before it
        // was read: another program's write meanwhile leaves a record that no
        // longer matches the file, and the next pass hashes it again.
        const Atributos antes = atributos(p);
        // A chunked file's chunk digests come in the same pass: a repair then
        // fetches the chunks that differ without reading the file again.
        std::string md5, trozos;
        try {
          if (e.trozos.empty()) {
            md5 = md5_fichero(p, &alto, cuenta);
          } else {
            std::tie(md5, trozos) = md5_y_trozos(p, trozo_, &alto, cuenta);
          }
        } catch (const Error& ex) {
          // A file the disk cannot read back is damaged, not a reason to stop
          // the pass: it is fetched again like any other.
          if (ex.causa() != Causa::lectura && ex.causa() != Causa::disco) throw;
          lectura_fallida(rel, ex);
          distinto[i] = 1;
          continue;
        }
        if (!e.md5.es(md5)) {
          log_("distinto: " + rel);
          distinto[i] = 1;
          a_traer_ += bytes_distintos(e, trozos, trozo_);
        }
        cache_.apunta(rel, antes, md5, std::move(trozos));
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> g(m_fallo);
        if (!fallo) fallo = std::current_exception();
      }
      alto.pon();
    }
  };
  const std::size_t hilos = verificar.size() < 2 ? 1 : std::min(hilos_disco(), verificar.size());
  {
    // This thread hashes too; the others are extra hands, as many as the system gives.
    GrupoHilos grupo([&alto] { alto.pon(); });
    for (std::size_t i = 1; i < hilos && grupo.lanza(obrero); ++i) {
    }
    if (grupo.fallo()) {
      log_("comprobación con " + std::to_string(grupo.cuantos() + 1) + " de " + std::to_string(hilos) +
          " hilos: " + texto_fallo(grupo.fallo()));
    }
    obrero();
    grupo.une();
  }
  if (fallo) std::rethrow_exception(fallo);
  // In the manifest's order, however the files were shared out.
  std::vector<std::uint32_t> distintos;
  for (std::size_t i = 0; i < verificar.size(); ++i) {
    if (distinto[i] != 0) distintos.push_back(verificar[i]);
  }
  return distintos;
}

void Motor::quita_sobrantes(const std::vector<std::uint32_t>& falta) {
  const std::vector<Entrada>& entradas = m_.entradas();
  // A file that moved to another name: its old copy is what the download will
  // copy it from (the hash cache knows its digest), so it goes only once that is done.
  std::set<std::string> buscados;
  for (std::uint32_t i : falta) {
    if (entradas[i].md5.valido()) buscados.insert(entradas[i].md5.hex());
  }
  auto guarda = [&](const std::string& rel, const fs::path& p) {
    if (buscados.empty()) return false;
    const std::optional<std::string> md5 = cache_.md5_de(rel);
    return md5 && buscados.count(*md5) != 0 && cache_.ok(rel, p, *md5) == true;
  };
  borra_obsoletos(m_.borrar(), raiz_, m_, log_, guarda);
  borra_restos(raiz_, m_.rutas(), partes_, log_);
}

}  // namespace tvh
