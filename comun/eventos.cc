#include "comun/eventos.h"

namespace tvh {

double Evento::real(std::size_t i) const {
  const ValorEvento& v = valores.at(i);
  if (const auto* e = std::get_if<std::int64_t>(&v)) return static_cast<double>(*e);
  return std::get<double>(v);
}

void ColaEventos::pon(Evento e) {
  std::lock_guard<std::mutex> g(m_);
  cola_.push_back(std::move(e));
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
