// The one channel from background threads to the window: a FIFO of events.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tvh {

using Json = nlohmann::ordered_json;

class Manifest;  // engine/manifest.h

// One value of an event: flags, byte counts, seconds or speeds, texts, JSON, the
// manifest as read (shared, never copied) and lists of its entries by index.
using ValorEvento = std::variant<bool, std::int64_t, double, std::string, Json, std::shared_ptr<const Manifest>,
                                 std::vector<std::uint32_t>>;

// A kind followed by up to three values in the fixed order of that kind.
struct Evento {
  std::string tipo;
  std::vector<ValorEvento> valores;

  const ValorEvento& operator[](std::size_t i) const { return valores.at(i); }
  bool booleano(std::size_t i) const { return std::get<bool>(valores.at(i)); }
  std::int64_t entero(std::size_t i) const { return std::get<std::int64_t>(valores.at(i)); }
  double real(std::size_t i) const;  // accepts integers too
  const std::string& texto(std::size_t i) const { return std::get<std::string>(valores.at(i)); }
  const Json& json(std::size_t i) const { return std::get<Json>(valores.at(i)); }
  const std::shared_ptr<const Manifest>& manifest(std::size_t i) const {
    return std::get<std::shared_ptr<const Manifest>>(valores.at(i));
  }
  const std::vector<std::uint32_t>& indices(std::size_t i) const {
    return std::get<std::vector<std::uint32_t>>(valores.at(i));
  }
};

// Thread-safe, unbounded. Any thread posts; only the GUI thread takes.
class ColaEventos {
 public:
  void pon(Evento e);
  void pon(std::string tipo, std::vector<ValorEvento> valores = {}) {
    pon(Evento{std::move(tipo), std::move(valores)});
  }
  // Takes the head without waiting; none when the queue is empty.
  std::optional<Evento> toma();
  // Takes everything queued now, in posting order, under one lock.
  std::deque<Evento> toma_todos();

 private:
  std::mutex m_;
  std::deque<Evento> cola_;
};

}  // namespace tvh
