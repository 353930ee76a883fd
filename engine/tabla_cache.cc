/*
 * Keeps records in one vector and finds them through a separate index of slots that hold
 * positions, not strings. A lookup hashes the key, walks the slots from the hash's low bits and
 * ends at a match or a free slot. The slot count is a power of two and at least twice the record
 * count, so masking replaces a modulo and each walk meets a free slot. Whatever moves records must
 * rebuild the index.
 */
#include "engine/tabla_cache.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace tvh {

namespace {
std::uint64_t hash_de(std::string_view clave) { return std::hash<std::string_view>{}(clave); }
std::uint32_t alta(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
}  // namespace

void TablaCache::reserve(std::size_t n) {
  pares_.reserve(n);
  std::size_t casillas = 16;
  while (casillas < n * 2) casillas *= 2;
  if (casillas > casillas_.size()) reindexa(casillas);
}

std::size_t TablaCache::casilla_de(std::string_view clave, std::uint64_t hash) const {
  const std::size_t mascara = casillas_.size() - 1;
  for (std::size_t i = hash & mascara;; i = (i + 1) & mascara) {
    const Casilla& c = casillas_[i];
    if (c.par == 0) return i;
    // The low bits chose the starting slot, so the stored high half is independent evidence; the
    // string is compared only when it agrees.
    if (c.huella == alta(hash) && pares_[c.par - 1].first == clave) return i;
  }
}

TablaCache::const_iterator TablaCache::find(std::string_view clave) const {
  // Before the first insertion or reserve there are no slots, and the mask would wrap around.
  if (casillas_.empty()) return end();
  const Casilla& c = casillas_[casilla_de(clave, hash_de(clave))];
  return c.par == 0 ? end() : begin() + static_cast<std::ptrdiff_t>(c.par - 1);
}

const RegistroCache& TablaCache::at(std::string_view clave) const {
  const_iterator it = find(clave);
  if (it == end()) throw std::out_of_range("no hay registro de '" + std::string(clave) + "' en la cache");
  return it->second;
}

void TablaCache::insert_or_assign(std::string clave, RegistroCache r) {
  // Growth comes before the search, since rebuilding would invalidate the slot reference taken
  // below. With 16 slots, the ninth record gives 18 > 16 and doubles them to 32.
  if ((pares_.size() + 1) * 2 > casillas_.size()) reindexa(std::max<std::size_t>(16, casillas_.size() * 2));
  const std::uint64_t hash = hash_de(clave);
  Casilla& c = casillas_[casilla_de(clave, hash)];
  if (c.par != 0) {
    pares_[c.par - 1].second = std::move(r);
    return;
  }
  pares_.emplace_back(std::move(clave), std::move(r));
  c = Casilla{alta(hash), static_cast<std::uint32_t>(pares_.size())};
}

void TablaCache::erase(const std::set<std::string>& claves) {
  const auto fuera =
      std::remove_if(pares_.begin(), pares_.end(), [&](const Par& p) { return claves.count(p.first) != 0; });
  if (fuera == pares_.end()) return;
  pares_.erase(fuera, pares_.end());
  // Removal shifts later records down, leaving their slots pointing at wrong positions.
  reindexa(casillas_.size());
}

void TablaCache::reindexa(std::size_t casillas) {
  casillas_.assign(casillas, Casilla{});
  const std::size_t mascara = casillas - 1;
  for (std::size_t k = 0; k < pares_.size(); ++k) {
    // The keys are distinct: the first free slot is the one.
    const std::uint64_t hash = hash_de(pares_[k].first);
    std::size_t i = hash & mascara;
    while (casillas_[i].par != 0) i = (i + 1) & mascara;
    casillas_[i] = Casilla{alta(hash), static_cast<std::uint32_t>(k + 1)};
  }
}

}  // namespace tvh
