/*
 * Turns the file operations under one root folder into a list of steps that can be replayed, while
 * a model tree in memory takes the same steps whole. The observer's two hooks bracket each
 * operation: the first takes the mutex and the second records and releases it, so steps from
 * several threads line up in the order the disk saw them. Open handles are followed by inode
 * number rather than by name, which lets a write find its file after a rename. Closing the
 * recording compares the model with the real folder, and any difference means the steps cannot be
 * relied on to derive crash states.
 */
#include "tests/apagon/grabadora.h"

#include <exception>

namespace tvh::prueba::apagon {

namespace {
// Marks a path outside the root; the empty string cannot serve, since it already stands for the
// root itself.
const std::string kFuera = "\x01";

fs::path normal(const fs::path& p) {
  fs::path r = (p.is_absolute() ? p : fs::absolute(p)).lexically_normal();
  // A trailing separator leaves an empty last component, so "a/b/" becomes "a/b" and compares
  // equal to the same folder written without it.
  if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) r = r.parent_path();
  return r;
}
}  // namespace

// The snapshot comes before the observer is set: steps apply on top of it, and `inicial_` then
// stays as the tree that replays start from.
Grabadora::Grabadora(fs::path raiz) : raiz_(normal(raiz)), inicial_(foto(raiz_)) {
  vivo_ = inicial_;
  observa_ficheros(this);
}

Grabadora::~Grabadora() {
  if (activa_) observa_ficheros(nullptr);
}

std::string Grabadora::relativa(const fs::path* p) const {
  if (p == nullptr) return kFuera;
  const fs::path n = normal(*p);
  if (n == raiz_) return std::string();
  auto a = raiz_.begin(), b = n.begin();
  // Compared component by component, so a sibling such as "raiz2" does not pass for something
  // inside "raiz", as a plain text prefix would.
  for (; a != raiz_.end(); ++a, ++b) {
    if (b == n.end() || *a != *b) return kFuera;
  }
  return n.lexically_relative(raiz_).generic_string();
}

std::uint64_t Grabadora::inodo_de(const void* fichero) const {
  auto it = abiertos_.find(fichero);
  return it == abiertos_.end() ? 0 : it->second;
}

// Takes the real time from the disk through whichever name the inode has now, as the handle may
// have been opened under an older one. With no name left, the last known time stays.
void Grabadora::hora_de(std::uint64_t id, Paso& p) {
  Inodo& n = vivo_.inodos[id];
  for (const auto& [nombre, i] : vivo_.ficheros) {
    if (i != id) continue;
    if (std::optional<Atributos> a = atributos_propios(raiz_ / nombre)) n.mtime_ns = a->mtime_ns;
    if (p.ruta.empty()) p.ruta = nombre;
    break;
  }
  p.mtime_ns = n.mtime_ns;
}

int Grabadora::antes(const OperacionFichero& op) {
  // Held until `despues` unlocks it, so the real operation runs under the lock.
  m_.lock();
  return sin_enlaces_ && op.que == OpFichero::enlaza ? 1 : 0;
}

void Grabadora::despues(const OperacionFichero& op, bool hecho) {
  // Forgotten even if the close failed or recording has ended: a later file may get the same
  // address.
  if (op.que == OpFichero::cierra) abiertos_.erase(op.fichero);
  if (hecho && activa_) {
    try {
      registra(op);
    } catch (const std::exception& e) {
      // Kept for `termina` to report; letting it escape would skip the unlock below.
      incidencias_.push_back(std::string("al grabar: ") + e.what());
    }
  }
  m_.unlock();
}

void Grabadora::registra(const OperacionFichero& op) {
  using T = Paso::Tipo;
  auto paso = [&](Paso p) {
    // The live model takes every step whole: what a kill would leave.
    aplica_paso(vivo_, p, Sistema::ext4, true, static_cast<std::int64_t>(p.datos.size()));
    pasos_.push_back(std::move(p));
  };
  auto crea = [&](const std::string& rel) {
    const std::uint64_t id = siguiente_++;
    Paso p{.tipo = T::crea, .ruta = rel, .inodo = id};
    if (std::optional<Atributos> a = atributos_propios(raiz_ / rel)) p.mtime_ns = a->mtime_ns;
    paso(std::move(p));
    return id;
  };
  auto escribe = [&](std::uint64_t id, std::int64_t desde, const void* datos, std::int64_t n) {
    Paso p{.tipo = T::escribe, .inodo = id, .desde = desde,
           .datos = std::string(static_cast<const char*>(datos), static_cast<std::size_t>(n))};
    // Read before `paso` applies the write, which may lengthen the file.
    p.tam_antes = static_cast<std::int64_t>(vivo_.inodos[id].bytes.size());
    hora_de(id, p);
    paso(std::move(p));
  };
  const std::string rel = relativa(op.ruta);
  const bool fuera = rel == kFuera;
  switch (op.que) {
    // Inode 0 makes later writes through this handle be skipped.
    case OpFichero::crea: abiertos_[op.fichero] = fuera ? 0 : crea(rel); break;
    case OpFichero::abre: {
      auto it = fuera ? vivo_.ficheros.end() : vivo_.ficheros.find(rel);
      if (!fuera && it == vivo_.ficheros.end()) incidencias_.push_back("abierto sin historia: " + rel);
      abiertos_[op.fichero] = it == vivo_.ficheros.end() ? 0 : it->second;
      break;
    }
    case OpFichero::lee:
    case OpFichero::cierra: break;
    case OpFichero::escribe:
      if (std::uint64_t id = inodo_de(op.fichero)) escribe(id, op.desplazamiento, op.datos, op.n);
      break;
    case OpFichero::longitud:
      if (std::uint64_t id = inodo_de(op.fichero)) {
        Paso p{.tipo = T::longitud, .inodo = id, .tam = op.n};
        hora_de(id, p);
        paso(std::move(p));
      }
      break;
    case OpFichero::confirma:
      if (std::uint64_t id = inodo_de(op.fichero)) {
        Paso p{.tipo = T::confirma, .inodo = id};
        hora_de(id, p);
        paso(std::move(p));
      }
      break;
    case OpFichero::renombra: {
      const std::string destino = relativa(op.destino);
      if (fuera && destino == kFuera) break;
      // A move across the root has only one end in the model, so it is reported instead of
      // recorded.
      if (fuera || destino == kFuera) {
        incidencias_.push_back("renombrado que cruza la raíz: " + utf8_de_ruta(*op.ruta));
        break;
      }
      paso(Paso{.tipo = T::renombra, .ruta = rel, .destino = destino});
      break;
    }
    case OpFichero::enlaza: {
      const std::string destino = relativa(op.destino);
      if (fuera && destino == kFuera) break;
      if (fuera || destino == kFuera) {
        incidencias_.push_back("enlace que cruza la raíz: " + utf8_de_ruta(*op.ruta));
        break;
      }
      paso(Paso{.tipo = T::enlaza, .ruta = rel, .destino = destino});
      break;
    }
    case OpFichero::borra:
      if (!fuera) paso(Paso{.tipo = T::borra, .ruta = rel});
      break;
    case OpFichero::borra_todo:
      if (!fuera) paso(Paso{.tipo = T::borra_todo, .ruta = rel});
      break;
    case OpFichero::confirma_carpeta:
      if (!fuera) paso(Paso{.tipo = T::confirma_carpeta, .ruta = rel});
      break;
    case OpFichero::crea_carpetas:
      if (!fuera && !rel.empty()) paso(Paso{.tipo = T::crea_carpetas, .ruta = rel});
      break;
    case OpFichero::hora:
      if (auto it = vivo_.ficheros.find(rel); !fuera && it != vivo_.ficheros.end()) {
        Paso p{.tipo = T::hora, .ruta = rel, .inodo = it->second};
        hora_de(it->second, p);
        paso(std::move(p));
      }
      break;
    case OpFichero::anade: {
      if (fuera) break;
      auto it = vivo_.ficheros.find(rel);
      const std::uint64_t id = it != vivo_.ficheros.end() ? it->second : crea(rel);
      // An append carries no offset of its own, so the model's current length gives it: on a
      // 4096-byte file the write starts at 4096.
      escribe(id, static_cast<std::int64_t>(vivo_.inodos[id].bytes.size()), op.datos, op.n);
      break;
    }
    case OpFichero::cerrojo:
      // Only the first lock on a name creates its file; locking it again adds no step.
      if (!fuera && vivo_.ficheros.count(rel) == 0) crea(rel);
      break;
  }
}

std::string Grabadora::termina() {
  {
    std::lock_guard<std::mutex> g(m_);
    // Changed under the mutex, so an operation in flight is recorded first and later ones are not.
    activa_ = false;
  }
  observa_ficheros(nullptr);
  std::string r;
  for (const std::string& i : incidencias_) r += i + "\n";
  olvida_huerfanos(vivo_);
  const Arbol real = foto(raiz_);
  const auto mio = vivo_.contenido(), suyo = real.contenido();
  for (const auto& [nombre, n] : suyo) {
    auto it = mio.find(nombre);
    if (it == mio.end()) {
      r += "en el disco y no en el modelo: " + nombre + "\n";
    } else if (it->second.bytes != n.bytes) {
      r += "otros bytes en el modelo: " + nombre + "\n";
    } else if (it->second.mtime_ns != n.mtime_ns) {
      r += "otra hora en el modelo: " + nombre + "\n";
    }
  }
  // The loop above starts from the disk's names, so files that only the model has need this second
  // pass.
  for (const auto& [nombre, n] : mio) {
    if (suyo.count(nombre) == 0) r += "en el modelo y no en el disco: " + nombre + "\n";
  }
  for (const std::string& c : real.carpetas) {
    if (vivo_.carpetas.count(c) == 0) r += "carpeta en el disco y no en el modelo: " + c + "\n";
  }
  for (const std::string& c : vivo_.carpetas) {
    if (real.carpetas.count(c) == 0) r += "carpeta en el modelo y no en el disco: " + c + "\n";
  }
  return r;
}

}  // namespace tvh::prueba::apagon
