// Chunk lists of manifest entries and the side file that records which chunks of
// a `.part` are proven good.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tvh {

// How many chunks of `trozo` bytes a file of `tam` bytes has: ceil(tam / trozo).
std::int64_t numero_de_trozos(std::int64_t tam, std::int64_t trozo);

// A side file's content. The indices are bound to the bytes they were proven in:
// the `.part` length, the chunk size and the entry's digest when they were
// written. A state that does not match the `.part` found beside it is discarded.
struct EstadoTrozos {
  std::int64_t tam = 0;
  std::int64_t trozo = 0;
  std::string md5;
  std::set<std::int64_t> buenos;
  // Read from the older form, a bare array of indices, which records nothing of
  // the bytes: only the `.part` length can be checked against it.
  bool forma_antigua = false;

  bool operator==(const EstadoTrozos&) const = default;
};

// none when `texto` is not a state of either form (any malformed content, any
// index outside 0..2^53, any nesting deeper than a state has). Never throws.
std::optional<EstadoTrozos> lee_estado_trozos(std::string_view texto);
// One line of JSON, indices in ascending order.
std::string texto_estado_trozos(const EstadoTrozos& estado);

// The indices of `estado` when it describes a `.part` of `tam_part` bytes for an
// entry of `tam` bytes, chunk size `trozo` and digest `md5`, all of them inside
// 0..n-1; none when anything differs.
std::optional<std::set<std::int64_t>> buenos_si_corresponde(const EstadoTrozos& estado, std::int64_t tam_part,
                                                           std::int64_t tam, std::int64_t trozo,
                                                           const std::string& md5);

}  // namespace tvh
