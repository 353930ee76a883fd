/*
 * Turns a recorded list of file operations into the folder trees a power cut could leave on ext4
 * or NTFS. `foto` reads a real folder into an `Arbol` and `materializa` writes one back to disk.
 * `cortes` walks the steps once, feeding them to a `Reglas` that tracks what commits have made
 * durable, and proposes cuts between that minimum and everything persisted. `aplica` replays the
 * steps under one cut through `aplica_paso`, then drops the inodes left without a name. Steps are
 * known by their index and a prefix is one past the last index kept, so the functions must be
 * given the same list in the same order.
 */
#include "tests/apagon/modelo.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/ficheros.h"
#include "platform/md5.h"

namespace tvh::prueba::apagon {

namespace {

// A name with no '/' has the empty string as its parent, which is how the root itself is written
// (a `confirma_carpeta` with an empty `ruta` commits the root's entries).
std::string padre(const std::string& rel) {
  const std::size_t barra = rel.rfind('/');
  return barra == std::string::npos ? std::string() : rel.substr(0, barra);
}

// Strictly below: a folder is not below itself, and the '/' test keeps "ab" from counting as below
// "a". With an empty `carpeta` a relative name gives false, so callers must treat the root apart.
bool debajo(const std::string& nombre, const std::string& carpeta) {
  return nombre.size() > carpeta.size() && nombre.compare(0, carpeta.size(), carpeta) == 0 &&
         nombre[carpeta.size()] == '/';
}

// The part of a write that a torn write leaves: whole blocks, the first half of
// them; none when the write is one block.
constexpr std::int64_t kBloque = 4096;
// Blocks are counted from the start of the write, a partial one as whole: 20000 bytes are 5 blocks
// and leave 8192, 8192 bytes leave 4096, and 4096 give -1, which `aplica_paso` takes as no data at
// all.
std::int64_t mitad(std::int64_t largo) {
  const std::int64_t bloques = (largo + kBloque - 1) / kBloque;
  return bloques < 2 ? -1 : (bloques / 2) * kBloque;
}

void quita_arbol(Arbol& a, const std::string& rel) {
  a.ficheros.erase(rel);
  a.carpetas.erase(rel);
  for (auto it = a.ficheros.upper_bound(rel); it != a.ficheros.end() && debajo(it->first, rel);) {
    it = a.ficheros.erase(it);
  }
  for (auto it = a.carpetas.upper_bound(rel); it != a.carpetas.end() && debajo(*it, rel);) {
    it = a.carpetas.erase(it);
  }
}

// Adds each ancestor and then the folder itself: "a/b/c" inserts "a", "a/b" and, when find gives
// npos and substr takes the whole string, "a/b/c". An empty `rel` inserts nothing.
void crea_carpetas(Arbol& a, const std::string& rel) {
  for (std::size_t barra = 0; barra != std::string::npos;) {
    barra = rel.find('/', barra + 1);
    const std::string parte = rel.substr(0, barra);
    if (!parte.empty()) a.carpetas.insert(parte);
  }
}

void renombra(Arbol& a, const std::string& origen, const std::string& destino) {
  if (auto it = a.ficheros.find(origen); it != a.ficheros.end()) {
    const std::uint64_t id = it->second;
    a.ficheros.erase(it);
    // Assigning takes over a file name already at `destino`. The inode it had stays in `inodos`
    // until `olvida_huerfanos`, and the moved file keeps its id, so later writes by inode still
    // reach it.
    a.ficheros[destino] = id;
    return;
  }
  if (a.carpetas.count(origen) == 0) return;
  std::map<std::string, std::uint64_t> movidos;
  std::set<std::string> carpetas;
  for (auto it = a.ficheros.upper_bound(origen); it != a.ficheros.end() && debajo(it->first, origen);) {
    // Only the leading part changes: moving "a" to "b", "a/x" keeps "/x" and becomes "b/x".
    movidos[destino + it->first.substr(origen.size())] = it->second;
    it = a.ficheros.erase(it);
  }
  for (auto it = a.carpetas.upper_bound(origen); it != a.carpetas.end() && debajo(*it, origen);) {
    carpetas.insert(destino + it->substr(origen.size()));
    it = a.carpetas.erase(it);
  }
  a.carpetas.erase(origen);
  a.carpetas.insert(destino);
  a.carpetas.insert(carpetas.begin(), carpetas.end());
  a.ficheros.insert(movidos.begin(), movidos.end());
}

// Whether `p` changes the entries of folder `carpeta` (what committing it makes durable).
bool toca_carpeta(const Paso& p, const std::string& carpeta) {
  using T = Paso::Tipo;
  // A rename counts for both folders it involves, a link only for the one that gains the name.
  // Making folders counts for the root, for the folder itself and for those above it, since any of
  // them may have gained an entry. Writes, lengths and times change an inode, not a folder's
  // entries.
  switch (p.tipo) {
    case T::crea:
    case T::borra:
    case T::borra_todo: return padre(p.ruta) == carpeta;
    case T::renombra: return padre(p.ruta) == carpeta || padre(p.destino) == carpeta;
    case T::enlaza: return padre(p.destino) == carpeta;
    case T::crea_carpetas: return carpeta.empty() || debajo(p.ruta, carpeta) || p.ruta == carpeta;
    default: return false;
  }
}

// The rules' forced part, step by step.
class Reglas {
 public:
  // Keeps a reference to `pasos`, so the list must outlive this object and stay unchanged.
  Reglas(const std::vector<Paso>& pasos, Sistema s) : pasos_(pasos), s_(s) {}

  // Takes step `i` (in order from 0) into account; afterwards `f` is what a cut
  // of i + 1 steps forces.
  void toma(std::size_t i) {
    const Paso& p = pasos_[i];
    using T = Paso::Tipo;
    // Grouped by inode, not by name, so a commit made after a rename still finds the writes made
    // under the old name.
    if (p.de_datos()) escritos_[p.inodo].push_back(i);
    // Only steps that set the length count here; an overwrite inside the file does not, so
    // committing it forces its bytes but not its new time.
    if (p.tipo == T::crea || p.tipo == T::longitud || p.alarga()) ultimo_tam_[p.inodo] = i;
    if (p.de_metadatos()) metadatos_.push_back(i);
    if (p.tipo == T::confirma) {
      for (std::size_t j : escritos_[p.inodo]) f.escritos.insert(j);
      // Forces the journal up to the file's last change of length, and everything before that with
      // it. If the write at step 1 extended the file and step 2 renamed it, the commit forces
      // prefix 2 and the rename may still be lost. The max keeps an earlier, larger guarantee.
      if (auto it = ultimo_tam_.find(p.inodo); it != ultimo_tam_.end()) {
        f.prefijo = std::max(f.prefijo, it->second + 1);
      }
    } else if (p.tipo == T::confirma_carpeta && s_ == Sistema::ext4) {
      // Looks backwards for the latest step that changed this folder, and stops once no remaining
      // step could raise the prefix. With a rename at step 2 the prefix becomes 3. Only the
      // journal is forced: `f.escritos` is left alone, so the data of those files may still be
      // missing.
      for (auto it = metadatos_.rbegin(); it != metadatos_.rend() && *it + 1 > f.prefijo; ++it) {
        if (toca_carpeta(pasos_[*it], p.ruta)) {
          f.prefijo = *it + 1;
          break;
        }
      }
    }
  }

  Forzado f;

 private:
  const std::vector<Paso>& pasos_;
  Sistema s_;
  std::map<std::uint64_t, std::vector<std::size_t>> escritos_;
  std::map<std::uint64_t, std::size_t> ultimo_tam_;
  std::vector<std::size_t> metadatos_;
};

}  // namespace

// Null both for an unknown name and for a name whose inode is absent. The pointer leads into
// `inodos` and is good only while that entry exists.
const Inodo* Arbol::fichero(const std::string& rel) const {
  auto it = ficheros.find(rel);
  if (it == ficheros.end()) return nullptr;
  auto in = inodos.find(it->second);
  return in == inodos.end() ? nullptr : &in->second;
}

std::map<std::string, Inodo> Arbol::contenido() const {
  std::map<std::string, Inodo> r;
  for (const auto& [nombre, id] : ficheros) {
    if (const Inodo* n = fichero(nombre)) r[nombre] = *n;
  }
  return r;
}

// The containers are sorted, so the order of creation does not show, and inode numbers are left
// out. Times are included: trees that differ only in a file's time give different texts.
std::string Arbol::huella() const {
  std::string h;
  for (const std::string& c : carpetas) h += "D " + c + '\n';
  for (const auto& [nombre, n] : contenido()) {
    h += "F " + nombre + ' ' + md5_hex(n.bytes) + ' ' + std::to_string(n.mtime_ns) + '\n';
  }
  return h;
}

Arbol foto(const fs::path& raiz) {
  Arbol a;
  std::uint64_t id = 0;
  for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(raiz).generic_string();
    // Must come before the folder and file tests, because those follow links and would take a link
    // for its target.
    if (it->is_symlink()) throw std::runtime_error("un enlace en el árbol grabado: " + rel);
    if (it->is_directory()) {
      a.carpetas.insert(rel);
    } else if (it->is_regular_file()) {
      std::ifstream f(it->path(), std::ios::binary);
      std::ostringstream o;
      o << f.rdbuf();
      std::optional<Atributos> at = atributos_propios(it->path());
      // Ids follow the order of the directory walk, so two photos of one folder may number its
      // files differently; compare them by `contenido` or `huella`.
      a.ficheros[rel] = ++id;
      a.inodos[id] = Inodo{o.str(), at ? at->mtime_ns : 0};
    }
  }
  return a;
}

void materializa(const Arbol& a, const fs::path& raiz) {
  fs::create_directories(raiz);
  for (const auto& e : fs::directory_iterator(raiz)) fs::remove_all(e.path());
  for (const std::string& c : a.carpetas) fs::create_directories(raiz / c);
  for (const auto& [nombre, n] : a.contenido()) {
    const fs::path p = raiz / nombre;
    fs::create_directories(p.parent_path());
    {
      // The inner block closes the stream before the time is set; otherwise the flush at closing
      // could change the time again.
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f.write(n.bytes.data(), static_cast<std::streamsize>(n.bytes.size()));
      if (!f) throw std::runtime_error("no se pudo escribir " + p.string());
    }
    fija_hora_modificacion(p, n.mtime_ns);
  }
}

// A write counts here as well as in `de_datos`: its time and length go through the journal while
// its bytes persist on their own. That is why a cut can keep either half without the other.
bool Paso::de_metadatos() const {
  return tipo != Tipo::confirma && tipo != Tipo::confirma_carpeta;
}

std::string Paso::texto() const {
  using T = Tipo;
  auto r = [](const std::string& s) { return "'" + s + "'"; };
  switch (tipo) {
    case T::crea: return "crea " + r(ruta);
    case T::escribe:
      return "escribe " + r(ruta) + " [" + std::to_string(desde) + ", " +
             std::to_string(desde + static_cast<std::int64_t>(datos.size())) + ")";
    case T::longitud: return "longitud " + r(ruta) + " " + std::to_string(tam);
    case T::confirma: return "confirma " + r(ruta);
    case T::confirma_carpeta: return "confirma_carpeta " + r(ruta);
    case T::renombra: return "renombra " + r(ruta) + " -> " + r(destino);
    case T::enlaza: return "enlaza " + r(ruta) + " -> " + r(destino);
    case T::borra: return "borra " + r(ruta);
    case T::borra_todo: return "borra_todo " + r(ruta);
    case T::crea_carpetas: return "crea_carpetas " + r(ruta);
    case T::hora: return "hora " + r(ruta);
  }
  return "?";
}

const char* nombre(Sistema s) { return s == Sistema::ext4 ? "ext4 data=ordered" : "NTFS"; }

std::string Corte::texto(const std::vector<Paso>& pasos) const {
  std::string t = k == 0 ? "corte antes del paso #0" : "corte tras #" + std::to_string(k - 1) + " (" + pasos[k - 1].texto() + ")";
  // The cast to a signed type lets prefix 0 print as #-1, meaning no metadata at all, instead of
  // wrapping round.
  t += "; metadatos hasta #" + std::to_string(static_cast<long long>(prefijo) - 1);
  std::string perdidas, rasgadas;
  for (std::size_t j = 0; j < k; ++j) {
    if (!pasos[j].de_datos()) continue;
    if (rasgados.count(j) != 0) {
      rasgadas += " #" + std::to_string(j);
    } else if (escritos.count(j) == 0) {
      perdidas += " #" + std::to_string(j);
    }
  }
  if (!perdidas.empty()) t += "; escrituras perdidas:" + perdidas;
  if (!rasgadas.empty()) t += "; rasgadas:" + rasgadas;
  return t;
}

// `meta` and `largo` are independent, so a write can leave its time without its bytes, or bytes
// without its time. Steps other than writes ignore `largo`, and without `meta` they do nothing.
void aplica_paso(Arbol& a, const Paso& p, Sistema s, bool meta, std::int64_t largo) {
  using T = Paso::Tipo;
  switch (p.tipo) {
    case T::crea:
      if (!meta) break;
      a.ficheros[p.ruta] = p.inodo;
      a.inodos[p.inodo] = Inodo{std::string(), p.mtime_ns};
      break;
    case T::escribe: {
      auto it = a.inodos.find(p.inodo);
      if (it == a.inodos.end()) break;  // its creation is not on the device: nothing finds it
      Inodo& n = it->second;
      const auto total = static_cast<std::int64_t>(p.datos.size());
      // ext4: the new length comes with the data alone, in a transaction after
      // the write's own.
      if (s == Sistema::ext4 && p.alarga() && !meta) largo = -1;
      auto tam = static_cast<std::int64_t>(n.bytes.size());
      // NTFS takes the full new length from the journal, filled with zeros, and ext4 grows only as
      // far as the data that arrived. An 8192-byte write torn at 4096 into an empty file gives
      // 8192 bytes on NTFS, the second half zeros, and 4096 on ext4.
      if (s == Sistema::ntfs && meta && p.desde + total > tam) n.bytes.resize(static_cast<std::size_t>(p.desde + total), '\0');
      if (s == Sistema::ext4 && largo > 0 && p.desde + largo > tam) n.bytes.resize(static_cast<std::size_t>(p.desde + largo), '\0');
      tam = static_cast<std::int64_t>(n.bytes.size());
      if (largo > 0 && p.desde < tam) {
        // Bytes past the current end are dropped: on NTFS, data whose new length was not persisted
        // has nowhere to show.
        const std::int64_t cabe = std::min(largo, tam - p.desde);
        n.bytes.replace(static_cast<std::size_t>(p.desde), static_cast<std::size_t>(cabe), p.datos, 0,
                        static_cast<std::size_t>(cabe));
      }
      if (meta) n.mtime_ns = p.mtime_ns;
      break;
    }
    case T::longitud:
      if (!meta) break;
      if (auto it = a.inodos.find(p.inodo); it != a.inodos.end()) {
        it->second.bytes.resize(static_cast<std::size_t>(p.tam), '\0');
        it->second.mtime_ns = p.mtime_ns;
      }
      break;
    case T::renombra:
      if (meta) renombra(a, p.ruta, p.destino);
      break;
    case T::enlaza:
      if (!meta) break;
      // Both names share one inode id, so a later write shows under either.
      if (auto it = a.ficheros.find(p.ruta); it != a.ficheros.end()) a.ficheros[p.destino] = it->second;
      break;
    case T::borra:
      // Only the name goes; the inode may have other names, and writes through a file still open
      // may follow.
      if (meta) a.ficheros.erase(p.ruta);
      break;
    case T::borra_todo:
      if (meta) quita_arbol(a, p.ruta);
      break;
    case T::crea_carpetas:
      if (meta) crea_carpetas(a, p.ruta);
      break;
    case T::hora:
      if (!meta) break;
      if (auto it = a.inodos.find(p.inodo); it != a.inodos.end()) it->second.mtime_ns = p.mtime_ns;
      break;
    // Commits leave the tree as it is; their effect is in what `Reglas` forces, and so in which
    // cuts are built.
    case T::confirma:
    case T::confirma_carpeta: break;
  }
}

void olvida_huerfanos(Arbol& a) {
  std::set<std::uint64_t> vivos;
  for (const auto& [nombre, id] : a.ficheros) vivos.insert(id);
  for (auto it = a.inodos.begin(); it != a.inodos.end();) {
    it = vivos.count(it->first) != 0 ? std::next(it) : a.inodos.erase(it);
  }
}

Arbol aplica(const Arbol& inicial, const std::vector<Paso>& pasos, Sistema s, const Corte& c) {
  Arbol a = inicial;
  for (std::size_t i = 0; i < c.k && i < pasos.size(); ++i) {
    const Paso& p = pasos[i];
    std::int64_t largo = -1;
    // Torn wins when a step is in both sets. In a cut with `k` 3, `prefijo` 1 and write 1 kept,
    // step 0 applies fully, step 1 passes its bytes without metadata and step 2, a rename, does
    // nothing.
    if (c.rasgados.count(i) != 0) {
      largo = mitad(static_cast<std::int64_t>(p.datos.size()));
    } else if (c.escritos.count(i) != 0) {
      largo = static_cast<std::int64_t>(p.datos.size());
    }
    aplica_paso(a, p, s, i < c.prefijo, largo);
  }
  olvida_huerfanos(a);
  return a;
}

Forzado forzado(const std::vector<Paso>& pasos, Sistema s, std::size_t k) {
  Reglas r(pasos, s);
  for (std::size_t i = 0; i < k && i < pasos.size(); ++i) r.toma(i);
  return r.f;
}

std::vector<Corte> cortes(const std::vector<Paso>& pasos, Sistema s, std::uint64_t semilla, std::size_t por_punto) {
  using T = Paso::Tipo;
  std::vector<Corte> r;
  Reglas reglas(pasos, s);
  std::set<std::size_t> escritos;  // every write before the cut
  std::vector<std::size_t> metadatos;
  for (std::size_t k = 0; k <= pasos.size(); ++k) {
    if (k > 0) {
      reglas.toma(k - 1);
      if (pasos[k - 1].de_datos()) escritos.insert(k - 1);
      if (pasos[k - 1].de_metadatos()) metadatos.push_back(k - 1);
    }
    // Refers to the running state, which the next `toma` changes, so it holds for this `k` only.
    const Forzado& f = reglas.f;
    r.push_back(Corte{k, k, escritos, {}, Corte::Clase::muerte});
    r.push_back(Corte{k, f.prefijo, f.escritos, {}, Corte::Clase::minimo});
    // Around a commit (just before it), just after a rename and at the end: where
    // what is pending matters most.
    const bool ante_confirma =
        k < pasos.size() && (pasos[k].tipo == T::confirma || pasos[k].tipo == T::confirma_carpeta);
    const bool tras_renombrar = k > 0 && pasos[k - 1].tipo == T::renombra;
    if (!ante_confirma && !tras_renombrar && k != pasos.size()) continue;

    // Each point has its own generator, seeded from `semilla` and `k`, so its draws do not depend
    // on how many were made at earlier points.
    std::mt19937_64 azar(semilla ^ (0x9E3779B97F4A7C15ULL * (k + 1)));
    // Candidates run from the forced minimum to one past each later metadata step. With nothing
    // forced and metadata steps 0, 1 and 2, they are 0, 1, 2 and 3.
    std::vector<std::size_t> prefijos{f.prefijo};
    for (std::size_t j : metadatos) {
      if (j >= f.prefijo) prefijos.push_back(j + 1);
    }
    // The least and the greatest prefix are kept and 6 drawn from between them, which makes 8;
    // std::sample keeps their order here.
    if (prefijos.size() > 8) {
      std::vector<std::size_t> medio(prefijos.begin() + 1, prefijos.end() - 1), elegidos;
      std::sample(medio.begin(), medio.end(), std::back_inserter(elegidos), 6, azar);
      elegidos.insert(elegidos.begin(), prefijos.front());
      elegidos.push_back(prefijos.back());
      prefijos = elegidos;
    }
    std::vector<std::size_t> pendientes;
    for (std::size_t j : escritos) {
      if (f.escritos.count(j) == 0) pendientes.push_back(j);
    }
    struct Datos {
      std::set<std::size_t> enteros, rasgados;
    };
    auto rasgable = [&](std::size_t j) { return mitad(static_cast<std::int64_t>(pasos[j].datos.size())) > 0; };
    std::vector<Datos> datos;
    if (pendientes.size() <= 3) {
      // Every combination: lost, whole, torn where a write can tear.
      std::vector<int> opcion(pendientes.size(), 0);
      for (;;) {
        Datos d;
        for (std::size_t x = 0; x < pendientes.size(); ++x) {
          if (opcion[x] == 1) d.enteros.insert(pendientes[x]);
          if (opcion[x] == 2) d.rasgados.insert(pendientes[x]);
        }
        datos.push_back(d);
        std::size_t x = 0;
        for (; x < pendientes.size(); ++x) {
          const int max = rasgable(pendientes[x]) ? 2 : 1;
          if (++opcion[x] <= max) break;
          opcion[x] = 0;
        }
        if (x == pendientes.size()) break;
      }
    } else {
      // These two must stay first: the selection below recognises all and none by the indexes 0
      // and 1.
      Datos todos, ninguno;
      todos.enteros.insert(pendientes.begin(), pendientes.end());
      datos.push_back(todos);
      datos.push_back(ninguno);
      for (std::size_t j : pendientes) {
        Datos sin = todos;
        sin.enteros.erase(j);
        datos.push_back(sin);
        Datos solo;
        solo.enteros.insert(j);
        datos.push_back(solo);
        if (rasgable(j)) {
          Datos rasgado = todos;
          rasgado.enteros.erase(j);
          rasgado.rasgados.insert(j);
          datos.push_back(rasgado);
        }
      }
      for (int n = 0; n < 8; ++n) {
        Datos d;
        for (std::size_t j : pendientes) {
          // Half the throws keep the write whole and one in six tears it; the rest lose it, as
          // does a 3 for a write that cannot tear.
          const auto tirada = azar() % 6;
          if (tirada < 3) d.enteros.insert(j);
          if (tirada == 3 && rasgable(j)) d.rasgados.insert(j);
        }
        datos.push_back(d);
      }
    }
    // Every prefix with all and with none of the pending writes, then pairs drawn
    // up to `por_punto`.
    std::vector<Corte> punto;
    std::vector<Corte> resto;
    for (std::size_t pre : prefijos) {
      for (std::size_t d = 0; d < datos.size(); ++d) {
        // Starts from the forced writes, so no cut loses or tears what a commit made durable; the
        // class stays at its default, `subconjunto`.
        Corte c{k, pre, f.escritos, datos[d].rasgados};
        c.escritos.insert(datos[d].enteros.begin(), datos[d].enteros.end());
        const bool extremo = pendientes.size() > 3 ? d < 2 : (d == 0 || d + 1 == datos.size());
        (extremo ? punto : resto).push_back(std::move(c));
      }
    }
    // `por_punto` limits only this filling. With 8 prefixes and two extremes each, 16 cuts are
    // already in, and the default of 48 leaves room for 32 drawn ones.
    if (punto.size() < por_punto && !resto.empty()) {
      std::vector<Corte> elegidos;
      std::sample(resto.begin(), resto.end(), std::back_inserter(elegidos), por_punto - punto.size(), azar);
      punto.insert(punto.end(), elegidos.begin(), elegidos.end());
    }
    r.insert(r.end(), punto.begin(), punto.end());
  }
  return r;
}

}  // namespace tvh::prueba::apagon
