/*
 * Turns the saved progress of a chunked file into text and back, and judges whether it applies.
 * lee_estado_trozos accepts a bare list of indices or an object that also describes the file;
 * buenos_si_corresponde then compares that state with the file at hand before giving out its
 * indices. texto_estado_trozos writes the object form only.
 */
#include "engine/trozos.h"

#include "engine/manifest.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tvh {

namespace {
// Indices beyond this are no chunk of any file a disk can hold, and JSON readers
// stop representing integers exactly there.
constexpr std::int64_t kIndiceMaximo = std::int64_t{1} << 53;

bool lee_indices(const Json& lista, std::set<std::int64_t>& buenos) {
  if (!lista.is_array()) return false;
  for (const Json& i : lista) {
    if (!i.is_number_integer()) return false;
    // Unsigned values are compared as unsigned: one above the int64 maximum could turn negative if
    // read as int64.
    if (i.is_number_unsigned() ? i.get<std::uint64_t>() > static_cast<std::uint64_t>(kIndiceMaximo)
                               : (i.get<std::int64_t>() < 0 || i.get<std::int64_t>() > kIndiceMaximo)) {
      return false;
    }
    buenos.insert(i.get<std::int64_t>());
  }
  return true;
}
}  // namespace

// Rounds up without adding to `tam`, which could overflow: 10 bytes in chunks of 4 give 2 + 1 = 3.
// `trozo` must not be 0.
std::int64_t numero_de_trozos(std::int64_t tam, std::int64_t trozo) {
  return tam / trozo + (tam % trozo != 0 ? 1 : 0);
}

std::optional<EstadoTrozos> lee_estado_trozos(std::string_view texto) {
  try {
    Json j = lee_json(texto);
    EstadoTrozos e;
    if (j.is_array()) {
      e.forma_antigua = true;
      if (!lee_indices(j, e.buenos)) return std::nullopt;
      return e;
    }
    if (!j.is_object()) return std::nullopt;
    e.tam = entero_de(j, "tam");
    e.trozo = entero_de(j, "trozo");
    e.md5 = texto_de(j, "md5");
    auto b = j.find("buenos");
    if (b == j.end() || !lee_indices(*b, e.buenos)) return std::nullopt;
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

std::string texto_estado_trozos(const EstadoTrozos& estado) {
  // The replace handler keeps dump from throwing on an md5 that is not valid UTF-8.
  std::string s = "{\"tam\":" + std::to_string(estado.tam) + ",\"trozo\":" + std::to_string(estado.trozo) +
                  ",\"md5\":" + Json(estado.md5).dump(-1, ' ', true, Json::error_handler_t::replace) +
                  ",\"buenos\":[";
  bool primero = true;
  for (std::int64_t i : estado.buenos) {
    if (!primero) s += ',';
    primero = false;
    s += std::to_string(i);
  }
  s += "]}";
  return s;
}

std::optional<std::set<std::int64_t>> buenos_si_corresponde(const EstadoTrozos& estado, std::int64_t tam_part,
                                                           std::int64_t tam, std::int64_t trozo,
                                                           const std::string& md5) {
  if (tam_part != tam) return std::nullopt;
  // The bare list carries no description to compare, so only `tam_part` and the index range vouch
  // for it.
  if (!estado.forma_antigua && (estado.tam != tam || estado.trozo != trozo || estado.md5 != md5)) {
    return std::nullopt;
  }
  const std::int64_t n = numero_de_trozos(tam, trozo);
  // The set is sorted, so checking its two ends covers the rest; with 3 chunks, index 3 is
  // refused.
  if (!estado.buenos.empty() && (*estado.buenos.begin() < 0 || *estado.buenos.rbegin() >= n)) return std::nullopt;
  return estado.buenos;
}

}  // namespace tvh
