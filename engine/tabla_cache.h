// The hash cache's records by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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
// records). Not thread-safe: Motor guards it.
class TablaCache {
 public:
  using Par = std::pair<std::string, RegistroCache>;
  using const_iterator = std::vector<Par>::const_iterator;

  std::size_t size() const { return pares_.size(); }
  bool empty() const { return pares_.empty(); }
  const_iterator begin() const { return pares_.begin(); }
  const_iterator end() const { return pares_.end(); }
  void reserve(std::size_t n);

  const_iterator find(std::string_view clave) const;
  std::size_t count(std::string_view clave) const { return find(clave) == end() ? 0 : 1; }
  // Throws std::out_of_range when there is no record for `clave`.
  const RegistroCache& at(std::string_view clave) const;
  void insert_or_assign(std::string clave, RegistroCache r);
  // Takes out the records of `claves`, rebuilding the index once.
  void erase(const std::set<std::string>& claves);

 private:
  // The high half of the key's hash, and the place of the record in pares_ plus
  // one (0: free).
  struct Casilla {
    std::uint32_t huella = 0;
    std::uint32_t par = 0;
  };
  // The slot holding `clave`, or the free slot where it goes.
  std::size_t casilla_de(std::string_view clave, std::uint64_t hash) const;
  void reindexa(std::size_t casillas);

  std::vector<Casilla> casillas_;
  std::vector<Par> pares_;
};

}  // namespace tvh
