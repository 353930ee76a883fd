// Records the file operations below one folder as they reach the system (the
// platform's observer), in the order the system saw them.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ficheros.h"
#include "tests/apagon/modelo.h"

namespace tvh::prueba::apagon {

// While it lives it is the process's file observer. Operations of all threads
// are made one at a time (each holds the recorder from before it starts until it
// ends), so the recorded order is the order they happened in.
class Grabadora : public ObservadorFicheros {
 public:
  // The durable tree before the run is what `raiz` holds now.
  explicit Grabadora(fs::path raiz);
  ~Grabadora() override;
  Grabadora(const Grabadora&) = delete;
  Grabadora& operator=(const Grabadora&) = delete;

  // A volume without hard links (FAT, exFAT, some shares): every `enlaza` is refused.
  void sin_enlaces() { sin_enlaces_ = true; }

  int antes(const OperacionFichero& op) override;
  void despues(const OperacionFichero& op, bool hecho) override;

  // Stops recording (the observer goes) and checks that the model followed the
  // real tree: what the steps give from the start equals what `raiz` holds.
  // Returns the difference, empty when none.
  std::string termina();

  const Arbol& inicial() const { return inicial_; }
  const std::vector<Paso>& pasos() const { return pasos_; }

 private:
  std::string relativa(const fs::path* p) const;  // "\x01" when outside the root
  std::uint64_t inodo_de(const void* fichero) const;
  void hora_de(std::uint64_t id, Paso& p);
  void registra(const OperacionFichero& op);

  fs::path raiz_;
  Arbol inicial_;
  Arbol vivo_;  // what the steps made so far: what a kill would leave
  std::vector<Paso> pasos_;
  std::vector<std::string> incidencias_;
  std::unordered_map<const void*, std::uint64_t> abiertos_;
  std::uint64_t siguiente_ = 1u << 20;
  std::mutex m_;
  bool activa_ = true;
  bool sin_enlaces_ = false;
};

}  // namespace tvh::prueba::apagon
