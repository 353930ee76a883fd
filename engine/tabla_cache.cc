/*
 * Holds cache records packed into flat blocks and finds them by path through a hash index with
 * linear probing. A lookup walks the slots in casilla_de to a record, which a Vista then reads
 * from its packed fields or from aparte_. Writing goes through pon, which chooses between those
 * two forms. Replaced and erased data is at first only counted as loose, and recoge later copies
 * out what is still in use. Slots keep positions in registros_, so a change that shifts records
 * must be followed by reindexa.
 */
#include "engine/tabla_cache.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace tvh {

namespace {
std::uint64_t hash_de(std::string_view clave) { return std::hash<std::string_view>{}(clave); }
// The low bits of the hash choose the slot, so the slot keeps the high half, which still tells
// apart keys that meet there.
std::uint32_t alta(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

constexpr char kHex[] = "0123456789abcdef";

// Upper-case digits give -1, which sends such a digest to aparte_: packed, it would read back in
// lower case. So 'c' gives 12 and 'C' gives -1.
int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 16 bytes of 32 lower-case hexadecimal digits at `hex` into `sale`; false
// (and `sale` left half written) for any other text.
bool bytes_de_hex(const char* hex, std::uint8_t* sale) {
  for (std::size_t i = 0; i < 16; ++i) {
    const int a = valor_hex(hex[2 * i]), b = valor_hex(hex[2 * i + 1]);
    if (a < 0 || b < 0) return false;
    sale[i] = static_cast<std::uint8_t>(a * 16 + b);
  }
  return true;
}

void anade_hex(std::string& s, const std::uint8_t* b) {
  for (std::size_t i = 0; i < 16; ++i) {
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
}

bool es_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return valor_hex(c) >= 0; });
}

// Whether `r` can be held in a record's fields: anything else is kept whole.
bool compacto(const RegistroCache& r) {
  // An empty md5 passes, and pon notes it in con_md5. The digits are checked here, which is why
  // pon can ignore what bytes_de_hex returns.
  return r.valido && r.crudo.is_null() && (r.md5.empty() || (r.md5.size() == 32 && es_hex(r.md5))) &&
         r.trozos.size() % 32 == 0 && r.trozos.size() / 32 <= UINT32_MAX && es_hex(r.trozos);
}
}  // namespace

bool TablaCache::Vista::valido() const {
  const Registro& r = t_->registros_[i_];
  return r.aparte == 0 || t_->aparte_[r.aparte - 1].valido;
}

std::int64_t TablaCache::Vista::tam() const {
  const Registro& r = t_->registros_[i_];
  return r.aparte == 0 ? r.tam : t_->aparte_[r.aparte - 1].tam;
}

std::int64_t TablaCache::Vista::mtime_ns() const {
  const Registro& r = t_->registros_[i_];
  return r.aparte == 0 ? r.mtime_ns : t_->aparte_[r.aparte - 1].mtime_ns;
}

std::int64_t TablaCache::Vista::trozo() const {
  const Registro& r = t_->registros_[i_];
  return r.aparte == 0 ? r.trozo : t_->aparte_[r.aparte - 1].trozo;
}

std::string TablaCache::Vista::md5() const {
  const Registro& r = t_->registros_[i_];
  if (r.aparte != 0) return t_->aparte_[r.aparte - 1].md5;
  std::string s;
  if (r.con_md5) {
    s.reserve(32);
    anade_hex(s, r.md5.data());
  }
  return s;
}

bool TablaCache::Vista::md5_es(std::string_view hex) const {
  const Registro& r = t_->registros_[i_];
  if (r.aparte != 0) return t_->aparte_[r.aparte - 1].md5 == hex;
  if (!r.con_md5) return hex.empty();
  std::array<std::uint8_t, 16> b{};
  return hex.size() == 32 && bytes_de_hex(hex.data(), b.data()) && b == r.md5;
}

bool TablaCache::Vista::md5_es(const Resumen& d) const {
  const Registro& r = t_->registros_[i_];
  if (r.aparte != 0) return d.es(t_->aparte_[r.aparte - 1].md5);
  return r.con_md5 && d.valido() && d.bytes() == r.md5;
}

bool TablaCache::Vista::md5_vacio() const {
  const Registro& r = t_->registros_[i_];
  return r.aparte != 0 ? t_->aparte_[r.aparte - 1].md5.empty() : !r.con_md5;
}

bool TablaCache::Vista::trozos_vacios() const {
  const Registro& r = t_->registros_[i_];
  return r.aparte != 0 ? t_->aparte_[r.aparte - 1].trozos.empty() : r.n_trozos == 0;
}

std::string TablaCache::Vista::trozos() const {
  const Registro& r = t_->registros_[i_];
  if (r.aparte != 0) return t_->aparte_[r.aparte - 1].trozos;
  std::string s;
  s.reserve(32 * std::size_t{r.n_trozos});
  const auto* b = reinterpret_cast<const std::uint8_t*>(t_->trozos_.data() + r.trozos);
  for (std::size_t k = 0; k < r.n_trozos; ++k) anade_hex(s, b + 16 * k);
  return s;
}

RegistroCache TablaCache::Vista::registro() const {
  const Registro& r = t_->registros_[i_];
  if (r.aparte != 0) return t_->aparte_[r.aparte - 1];
  // The literal true and the null crudo lose nothing: compacto lets no other values into the
  // packed form.
  return RegistroCache{r.tam, r.mtime_ns, md5(), true, {}, r.trozo, trozos()};
}

std::string_view TablaCache::Vista::clave() const { return t_->clave_de(t_->registros_[i_]); }

TablaCache::Par TablaCache::par(std::size_t i) const { return Par(std::string(en(i).clave()), en(i).registro()); }

void TablaCache::reserve(std::size_t n, std::size_t bytes_claves) {
  registros_.reserve(n);
  claves_.reserve(bytes_claves);
  std::size_t casillas = 16;
  while (casillas < n * 2) casillas *= 2;
  if (casillas > casillas_.size()) reindexa(casillas);
}

// The slot count must be a power of two for the mask to work, and one slot must be free or the
// search for an absent key would not end. With 16 slots, a search that starts at slot 15 goes on
// at slot 0.
std::size_t TablaCache::casilla_de(std::string_view clave, std::uint64_t hash) const {
  const std::size_t mascara = casillas_.size() - 1;
  for (std::size_t i = hash & mascara;; i = (i + 1) & mascara) {
    const Casilla& c = casillas_[i];
    if (c.registro == 0) return i;
    if (c.huella == alta(hash) && clave_de(registros_[c.registro - 1]) == clave) return i;
  }
}

TablaCache::const_iterator TablaCache::find(std::string_view clave) const {
  // With no slots the mask would wrap round to the largest size_t, and the first slot read would
  // lie outside the vector.
  if (casillas_.empty()) return end();
  const Casilla& c = casillas_[casilla_de(clave, hash_de(clave))];
  return c.registro == 0 ? end() : const_iterator(*this, c.registro - 1);
}

std::optional<TablaCache::Vista> TablaCache::mira(std::string_view clave) const {
  const const_iterator it = find(clave);
  if (it == end()) return std::nullopt;
  return Vista(*this, it.i_);
}

RegistroCache TablaCache::at(std::string_view clave) const {
  const std::optional<Vista> v = mira(clave);
  if (!v) throw std::out_of_range("no hay registro de '" + std::string(clave) + "' en la cache");
  return v->registro();
}

// A compact record goes into the fields of `d`, any other whole into aparte_, and `d` may change
// from one form to the other. Room given up is added to the loose counters that recoge weighs.
void TablaCache::pon(Registro& d, RegistroCache&& r) {
  if (!compacto(r)) {
    if (d.aparte != 0) {
      aparte_[d.aparte - 1] = std::move(r);
    } else {
      aparte_.push_back(std::move(r));
      d.aparte = static_cast<std::uint32_t>(aparte_.size());
    }
    trozos_sueltos_ += 16 * std::size_t{d.n_trozos};
    d.n_trozos = 0;
    return;
  }
  if (d.aparte != 0) {
    // The blanked entry stays in its place, since other records refer to aparte_ by position;
    // recoge drops it later.
    aparte_[d.aparte - 1] = RegistroCache{};
    ++aparte_sueltos_;
    d.aparte = 0;
  }
  d.tam = r.tam;
  d.mtime_ns = r.mtime_ns;
  d.trozo = r.trozo;
  d.con_md5 = !r.md5.empty();
  d.md5 = {};
  if (d.con_md5) bytes_de_hex(r.md5.data(), d.md5.data());
  const std::size_t n = r.trozos.size() / 32;
  // A chunk list no longer than the one held takes its place.
  if (n > d.n_trozos) {
    trozos_sueltos_ += 16 * std::size_t{d.n_trozos};
    d.trozos = trozos_.size();
    trozos_.resize(trozos_.size() + 16 * n);
  } else {
    // Going from 5 chunks to 3 leaves 16 * 2 = 32 bytes loose, so n_trozos must still hold the old
    // count here.
    trozos_sueltos_ += 16 * (d.n_trozos - n);
  }
  d.n_trozos = static_cast<std::uint32_t>(n);
  // Taken after the resize, which may move the block.
  auto* b = reinterpret_cast<std::uint8_t*>(trozos_.data() + d.trozos);
  for (std::size_t k = 0; k < n; ++k) bytes_de_hex(r.trozos.data() + 32 * k, b + 16 * k);
}

void TablaCache::insert_or_assign(std::string_view clave, RegistroCache r) {
  // Growth comes before the search because reindexa replaces the slots `c` refers to. At most half
  // are ever taken, which leaves casilla_de its free slot: with 16 slots the eighth record fits,
  // and the ninth makes 18 > 16 and doubles them.
  if ((registros_.size() + 1) * 2 > casillas_.size()) reindexa(std::max<std::size_t>(16, casillas_.size() * 2));
  const std::uint64_t hash = hash_de(clave);
  Casilla& c = casillas_[casilla_de(clave, hash)];
  if (c.registro != 0) {
    pon(registros_[c.registro - 1], std::move(r));
    recoge();
    return;
  }
  Registro d;
  d.clave = claves_.size();
  d.tam_clave = static_cast<std::uint32_t>(clave.size());
  claves_.append(clave);
  pon(d, std::move(r));
  registros_.push_back(d);
  // Filled last, as the place plus one is the size after push_back. A new record gives up no room,
  // so this path needs no recoge.
  c = Casilla{alta(hash), static_cast<std::uint32_t>(registros_.size())};
}

void TablaCache::erase(const std::set<std::string>& claves) {
  std::vector<Registro> quedan;
  quedan.reserve(registros_.size());
  std::string claves_quedan;
  for (const Registro& r : registros_) {
    const std::string_view k = clave_de(r);
    if (claves.count(std::string(k)) != 0) {
      trozos_sueltos_ += 16 * std::size_t{r.n_trozos};
      if (r.aparte != 0) {
        aparte_[r.aparte - 1] = RegistroCache{};
        ++aparte_sueltos_;
      }
      continue;
    }
    quedan.push_back(r);
    quedan.back().clave = claves_quedan.size();
    claves_quedan.append(k);
  }
  if (quedan.size() == registros_.size()) return;
  registros_ = std::move(quedan);
  claves_ = std::move(claves_quedan);
  // recoge must walk the survivors only, or the chunk lists of erased records would be copied as
  // well. The index is rebuilt because records behind a removed one have moved forward.
  recoge();
  reindexa(casillas_.size());
}

void TablaCache::recoge() {
  // Both limits must be passed: 100000 loose bytes of 150000 are collected, 100000 of 300000 are
  // left.
  if (trozos_sueltos_ > 65536 && trozos_sueltos_ > trozos_.size() / 2) {
    std::string vivos;
    vivos.reserve(trozos_.size() - trozos_sueltos_);
    for (Registro& r : registros_) {
      const std::uint64_t desde = vivos.size();
      vivos.append(trozos_, r.trozos, 16 * std::size_t{r.n_trozos});
      // Set for records without chunks too: an old offset beyond the end of the shrunken block
      // would make append throw in a later pass.
      r.trozos = desde;
    }
    trozos_ = std::move(vivos);
    trozos_sueltos_ = 0;
  }
  if (aparte_sueltos_ > 64 && aparte_sueltos_ > aparte_.size() / 2) {
    std::vector<RegistroCache> vivos;
    for (Registro& r : registros_) {
      if (r.aparte == 0) continue;
      vivos.push_back(std::move(aparte_[r.aparte - 1]));
      r.aparte = static_cast<std::uint32_t>(vivos.size());
    }
    aparte_ = std::move(vivos);
    aparte_sueltos_ = 0;
  }
}

// `casillas` must be a power of two larger than the number of records, or the probing loop would
// not end. Slots keep only half of each hash, so the keys are hashed anew.
void TablaCache::reindexa(std::size_t casillas) {
  casillas_.assign(casillas, Casilla{});
  const std::size_t mascara = casillas - 1;
  for (std::size_t k = 0; k < registros_.size(); ++k) {
    // The keys are distinct: the first free slot is the one.
    const std::uint64_t hash = hash_de(clave_de(registros_[k]));
    std::size_t i = hash & mascara;
    while (casillas_[i].registro != 0) i = (i + 1) & mascara;
    casillas_[i] = Casilla{alta(hash), static_cast<std::uint32_t>(k + 1)};
  }
}

}  // namespace tvh
