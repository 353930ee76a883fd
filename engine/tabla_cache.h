// The hash cache's records by path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/manifest.h"

namespace tvh {

// What the cache knows of one file: size, modification time (ns) and digest; for
// a chunked file also the digests of its chunks of `trozo` bytes (32 hexadecimal
// digits each, in file order) when they were computed. A record whose `md5` is
// empty was proven by its chunks alone (a repair that did not read the file
// whole): it vouches for that chunk list and no whole digest.
struct RegistroCache {
  std::int64_t tam = 0;
  std::int64_t mtime_ns = 0;
  std::string md5;
  // A record read from disk in another shape: never trusted, written back as read.
  bool valido = true;
  nlohmann::json crudo;
  std::int64_t trozo = 0;
  std::string trozos;
};

// Records in one dense list, in the order they were put, and an index of small
// open-addressing slots. A warm check looks up every entry of a client: here a
// lookup touches one slot and then the record, and the records of a cache saved in
// path order lie in memory in the order a check asks for them (std::unordered_map
// costs a bucket, the node before and the node, each a cache miss at 100 000
// records).
//
// A client's cache stays in memory the whole session beside its manifest, so a
// record is held as compactly as a manifest entry: the paths in one text block,
// the digests as their 16 bytes (the chunks' in one block too). A record that
// does not fit that shape (another shape read from disk, a digest that is not 32
// lower-case hexadecimal digits) is kept whole, apart; whichever way it is held,
// a record reads back exactly as it was put. Not thread-safe: Motor guards it.
class TablaCache {
 public:
  using Par = std::pair<std::string, RegistroCache>;

  // A record as it is held, looked at without copying it out. Valid until the
  // table next changes.
  class Vista {
   public:
    bool valido() const;
    std::int64_t tam() const;
    std::int64_t mtime_ns() const;
    std::int64_t trozo() const;
    std::string md5() const;
    // Whether the whole digest is exactly `hex`.
    bool md5_es(std::string_view hex) const;
    // Whether the whole digest is `r`, as r.es(md5()) answers.
    bool md5_es(const Resumen& r) const;
    bool md5_vacio() const;
    bool trozos_vacios() const;
    // The chunk digests, as RegistroCache holds them.
    std::string trozos() const;
    RegistroCache registro() const;
    std::string_view clave() const;

   private:
    friend class TablaCache;
    Vista(const TablaCache& t, std::size_t i) : t_(&t), i_(i) {}
    const TablaCache* t_;
    std::size_t i_;
  };

  // Yields each record as a Par of its own, made when it is looked at: what
  // `->` gives lasts to the end of the expression, so a record is kept by value.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Par;
    using difference_type = std::ptrdiff_t;
    using reference = Par;
    struct Flecha {
      Par par;
      const Par* operator->() const { return &par; }
    };
    using pointer = Flecha;

    const_iterator() = default;
    Par operator*() const { return t_->par(i_); }
    Flecha operator->() const { return Flecha{t_->par(i_)}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator antes = *this;
      ++i_;
      return antes;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.i_ != b.i_; }

   private:
    friend class TablaCache;
    const_iterator(const TablaCache& t, std::size_t i) : t_(&t), i_(i) {}
    const TablaCache* t_ = nullptr;
    std::size_t i_ = 0;
  };

  std::size_t size() const { return registros_.size(); }
  bool empty() const { return registros_.empty(); }
  const_iterator begin() const { return const_iterator(*this, 0); }
  const_iterator end() const { return const_iterator(*this, registros_.size()); }
  // Room for `n` records and `bytes_claves` bytes of their paths.
  void reserve(std::size_t n, std::size_t bytes_claves = 0);

  const_iterator find(std::string_view clave) const;
  std::size_t count(std::string_view clave) const { return find(clave) == end() ? 0 : 1; }
  // Throws std::out_of_range when there is no record for `clave`.
  RegistroCache at(std::string_view clave) const;
  // The record of `clave` as held, if there is one.
  std::optional<Vista> mira(std::string_view clave) const;
  // The record put `i`-th (of size()), as held.
  Vista en(std::size_t i) const { return Vista(*this, i); }
  void insert_or_assign(std::string_view clave, RegistroCache r);
  // Takes out the records of `claves`, rebuilding the index once.
  void erase(const std::set<std::string>& claves);

 private:
  // One record. Paths and chunk lists are bounded by the cache file's cap (far
  // below 4 GiB), so their lengths fit 32 bits.
  struct Registro {
    std::int64_t tam = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t trozo = 0;
    std::uint64_t clave = 0;   // offset of the path in claves_
    std::uint64_t trozos = 0;  // offset of the chunk digests in trozos_
    std::uint32_t tam_clave = 0;
    std::uint32_t n_trozos = 0;
    std::uint32_t aparte = 0;  // place in aparte_ plus one; 0: held here
    bool con_md5 = false;
    std::array<std::uint8_t, 16> md5{};
  };
  // The high half of the key's hash, and the place of the record in registros_
  // plus one (0: free).
  struct Casilla {
    std::uint32_t huella = 0;
    std::uint32_t registro = 0;
  };

  std::string_view clave_de(const Registro& r) const { return {claves_.data() + r.clave, r.tam_clave}; }
  Par par(std::size_t i) const;
  // The slot holding `clave`, or the free slot where it goes.
  std::size_t casilla_de(std::string_view clave, std::uint64_t hash) const;
  void reindexa(std::size_t casillas);
  // Puts `r` into `d` (whose path is already set), reusing its room.
  void pon(Registro& d, RegistroCache&& r);
  // Drops the room nothing refers to any more.
  void recoge();

  std::vector<Casilla> casillas_;
  std::vector<Registro> registros_;
  std::string claves_;
  std::string trozos_;  // 16 bytes per chunk digest
  std::vector<RegistroCache> aparte_;
  std::size_t trozos_sueltos_ = 0;  // bytes of trozos_ no record refers to
  std::size_t aparte_sueltos_ = 0;
};

}  // namespace tvh
