// A failing disk: chosen file operations fail with the system's own codes, through
// the platform's file observer, so the backends turn them into their errors as
// they would a real one.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/ficheros.h"

namespace tvh::prueba {

// The system's codes of a failing disk (per platform: disco_falla_posix.cc,
// disco_falla_win32.cc).
struct CodigosDisco {
  int lectura;       // a read the disk could not do (EIO; ERROR_CRC)
  int lectura_otra;  // another such code (EIO; ERROR_DEVICE_HARDWARE_ERROR)
  int escritura;     // a write or a commit the disk could not do (EIO; ERROR_IO_DEVICE)
};
CodigosDisco codigos_disco();

// While it lives it is the process's file observer.
class DiscoQueFalla : public ObservadorFicheros {
 public:
  DiscoQueFalla();
  ~DiscoQueFalla() override;
  DiscoQueFalla(const DiscoQueFalla&) = delete;
  DiscoQueFalla& operator=(const DiscoQueFalla&) = delete;

  // The next `veces` operations `que` on `ruta` (-1: all of them) fail with
  // `codigo`; reads and writes only when they touch [desde, hasta).
  void falla(OpFichero que, const fs::path& ruta, int codigo, int veces = -1, std::int64_t desde = 0,
             std::int64_t hasta = INT64_MAX);
  // Every operation `que` on `ruta` fails with `codigo` once the first `pasan` have
  // gone through (the last commit of a file, after those of its chunks).
  void falla_tras(OpFichero que, const fs::path& ruta, int codigo, int pasan);
  // Operations that were made to fail.
  int fallidas() const;

  int antes(const OperacionFichero& op) override;
  void despues(const OperacionFichero&, bool) override {}

 private:
  struct Regla {
    OpFichero que;
    fs::path ruta;
    int codigo;
    int veces;
    std::int64_t desde, hasta;
    int pasan = 0;
  };
  mutable std::mutex m_;
  std::vector<Regla> reglas_;
  int fallidas_ = 0;
};

}  // namespace tvh::prueba
