/*
 * Hands events from posting threads to the taker through one locked deque, with an optional
 * wake-up run on each post.
 */
#include "comun/eventos.h"

#include <type_traits>

namespace tvh {

const char* nombre(const Evento& e) {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::nombre; }, e);
}

void ColaEventos::pon(Evento e) {
  std::lock_guard<std::mutex> g(m_);
  cola_.push_back(std::move(e));
  // Runs after the push, so a woken taker finds the event; an empty function is skipped because
  // calling it throws.
  if (despierta_) despierta_();
}

void ColaEventos::al_poner(std::function<void()> despierta) {
  std::lock_guard<std::mutex> g(m_);
  despierta_ = std::move(despierta);
}

std::optional<Evento> ColaEventos::toma() {
  std::lock_guard<std::mutex> g(m_);
  if (cola_.empty()) return std::nullopt;
  Evento e = std::move(cola_.front());
  cola_.pop_front();
  return e;
}

std::deque<Evento> ColaEventos::toma_todos() {
  std::deque<Evento> todo;
  std::lock_guard<std::mutex> g(m_);
  todo.swap(cola_);
  return todo;
}

}  // namespace tvh
