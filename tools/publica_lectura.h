// Manifests read a piece of the file at a time: what tvh-publica needs of an
// earlier or a staged manifest of a million entries without holding its text and
// its document tree at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/ficheros.h"

namespace tvh {

namespace fs = std::filesystem;

// The bytes of a file one at a time, read a megabyte at a time: what nlohmann's
// parser reads through an input iterator. Past `maximo` bytes it throws.
class Lectura {
 public:
  Lectura(const fs::path& p, std::uint64_t maximo) : f_(p, Fichero::Modo::leer), maximo_(maximo) { llena(); }
  bool agotada() const { return pos_ == largo_; }
  char actual() const { return buf_[pos_]; }
  void avanza() {
    if (++pos_ == largo_) llena();
  }

  class Iterador {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;
    explicit Iterador(Lectura* l = nullptr) : l_(l != nullptr && !l->agotada() ? l : nullptr) {}
    char operator*() const { return l_->actual(); }
    Iterador& operator++() {
      l_->avanza();
      if (l_->agotada()) l_ = nullptr;
      return *this;
    }
    Iterador operator++(int) {
      Iterador antes = *this;
      ++*this;
      return antes;
    }
    bool operator==(const Iterador& o) const { return l_ == o.l_; }
    bool operator!=(const Iterador& o) const { return l_ != o.l_; }

   private:
    Lectura* l_;
  };

 private:
  void llena() {
    pos_ = 0;
    largo_ = f_.lee(buf_.data(), buf_.size());
    leidos_ += largo_;
    if (leidos_ > maximo_) throw Error("demasiado grande");
  }

  Fichero f_;
  std::uint64_t maximo_;
  std::vector<char> buf_ = std::vector<char>(std::size_t{1} << 20);
  std::size_t pos_ = 0, largo_ = 0;
  std::uint64_t leidos_ = 0;
};

// Reads the manifest at `p` in one pass: its top-level keys but "files" go to
// `cabecera` (an object), and each element of "files", as a tree of its own, to
// `entrada`, in order. Throws Error "no es un manifest" for anything else (not
// JSON, not an object, no "files" list, nested beyond 64 levels, longer than a
// manifest may be).
void recorre_manifest(const fs::path& p, nlohmann::ordered_json& cabecera,
                      const std::function<void(nlohmann::ordered_json&&)>& entrada);

}  // namespace tvh
