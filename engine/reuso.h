// What a chunked file's download may take its bytes from besides the network: the
// bytes already at their place in the `.part`, an earlier copy of the file kept
// aside (another size, content moved), another file the hash cache says has the
// same bytes, and the block map that tells which of their blocks the new file
// has. Nothing here counts before the chunk it helps to build is proven by its
// MD5: a map or a copy that lies costs bytes, never correctness.
//
// One object per download of one entry, on that download's worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/cotejo.h"
#include "engine/mapa.h"
#include "engine/motor.h"

namespace tvh {

class Motor::Bloques {
 public:
  Bloques(Motor& m, const Entrada& e, const fs::path& part) : m_(m), e_(e), part_(part), rel_(e.ruta) {}

  // The `.part` holds earlier bytes (a file moved there, an interrupted download):
  // its blocks are looked at where they are.
  void con_part() { en_part_ = true; }
  // `viejo`, an earlier copy of `tam` bytes, stays where it is and lends its blocks
  // wherever the map finds them.
  void con_viejo(const fs::path& viejo, std::int64_t tam) {
    viejo_ = viejo;
    tam_viejo_ = tam;
  }
  // `copia` holds the entry's very bytes (the hash cache says so): each chunk is
  // copied from the same place.
  void con_copia(const fs::path& copia) { copia_ = copia; }

  // For a file of another size at `dest`: whether what the new file shares with it
  // has moved (an insertion, a deletion before its end), so that the `.part` is
  // built apart with `dest` as a source; false keeps it in place (an append, a
  // truncation, an edit), and without a map.
  bool mejor_aparte(const fs::path& dest, std::int64_t tam);

  // Builds chunk `i` (`largo` bytes at `ini`) in `f` from what is at hand and range
  // requests for the rest, then proves it (`total` as prueba_trozo takes it) and
  // commits it. False when there is nothing to build from, or the result is not
  // the chunk (the caller fetches it whole). Pausado passes.
  bool arma(Fichero& f, std::int64_t i, std::int64_t ini, std::int64_t largo, const std::string& esperado,
            Md5Valor& total);

  // One line for the log of what came from where, or "" when nothing did.
  std::string resumen() const;

 private:
  // The entry's map, fetched once and only when something could use it.
  const MapaBloques* mapa();
  const Cotejo& cotejo();
  // Copies [desde, desde + n) of `origen` to `f` at `a`; whether all of it could be read.
  bool copia(const fs::path& origen, std::int64_t desde, std::int64_t n, Fichero& f, std::int64_t a);
  // Whether `n` bytes of `fichero` at `pos` have block `k`'s sums.
  bool tiene_bloque(Fichero& fichero, std::int64_t pos, std::size_t k);

  Motor& m_;
  const Entrada& e_;
  const fs::path part_;
  const std::string rel_;
  bool en_part_ = false;
  std::optional<fs::path> viejo_;
  std::int64_t tam_viejo_ = 0;
  std::optional<fs::path> copia_;

  bool mapa_pedido_ = false;
  std::optional<MapaBloques> mapa_;
  std::optional<Cotejo> cotejo_;
  std::unique_ptr<char[]> buf_;
  std::unique_ptr<Fichero> f_viejo_;

  std::int64_t de_part_ = 0, de_viejo_ = 0, bajados_ = 0;
  int armados_ = 0;
};

}  // namespace tvh
