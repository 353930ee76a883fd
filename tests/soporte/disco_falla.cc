/*
 * Holds failure rules behind one mutex and answers an announced file operation with the code of
 * the first rule that applies, or 0 to let it through. Paths are compared in lexically normal
 * form, without asking the disk, so a relative and an absolute spelling of one file do not match.
 */
#include "tests/soporte/disco_falla.h"

namespace tvh::prueba {

DiscoQueFalla::DiscoQueFalla() { observa_ficheros(this); }
DiscoQueFalla::~DiscoQueFalla() { observa_ficheros(nullptr); }

void DiscoQueFalla::falla(OpFichero que, const fs::path& ruta, int codigo, int veces, std::int64_t desde,
                          std::int64_t hasta) {
  std::lock_guard<std::mutex> g(m_);
  reglas_.push_back(Regla{que, ruta.lexically_normal(), codigo, veces, desde, hasta});
}

void DiscoQueFalla::falla_tras(OpFichero que, const fs::path& ruta, int codigo, int pasan) {
  std::lock_guard<std::mutex> g(m_);
  reglas_.push_back(Regla{que, ruta.lexically_normal(), codigo, -1, 0, INT64_MAX, pasan});
}

int DiscoQueFalla::fallidas() const {
  std::lock_guard<std::mutex> g(m_);
  return fallidas_;
}

int DiscoQueFalla::antes(const OperacionFichero& op) {
  if (op.ruta == nullptr) return 0;
  std::lock_guard<std::mutex> g(m_);
  for (Regla& r : reglas_) {
    if (r.veces == 0 || r.que != op.que || op.ruta->lexically_normal() != r.ruta) continue;
    if (op.que == OpFichero::lee || op.que == OpFichero::escribe) {
      // A read from the current position (lee) is taken to touch the range.
      const std::int64_t ini = op.desplazamiento < 0 ? r.desde : op.desplazamiento;
      // Zero bytes count as one. With the range [100, 200), 50 bytes at 50 end at 100 and pass; 51
      // bytes fail.
      if (ini + std::max<std::int64_t>(op.n, 1) <= r.desde || ini >= r.hasta) continue;
    }
    if (r.pasan > 0) {
      --r.pasan;
      continue;
    }
    if (r.veces > 0) --r.veces;
    ++fallidas_;
    return r.codigo;
  }
  return 0;
}

}  // namespace tvh::prueba
