// Every errno the backends can meet, with the C library's text kept beside ours.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/causas.h"
#include "platform/error.h"

namespace tvh {
namespace {

// Several errno values may share one cause, as EACCES and EPERM do, but the text in parentheses
// still tells them apart.
TEST(TextoErrno, CadaCausaEnEspanolConElTextoDelSistema) {
  const std::pair<int, const char*> casos[] = {
      {ENOENT, "no existe"},
      {EACCES, "permiso denegado"},
      {EPERM, "permiso denegado"},
      {ENOSPC, "no queda espacio en el disco"},
      {EDQUOT, "no queda espacio en el disco"},
      {EFBIG, "archivo demasiado grande"},
      {ENAMETOOLONG, "nombre demasiado largo"},
      {ENOMEM, "memoria insuficiente"},
      {EROFS, "disco de solo lectura"},
      {EIO, "error de entrada/salida del disco"},
      {EISDIR, "es una carpeta"},
      {ENOTDIR, "parte de la ruta no es una carpeta"},
      {EEXIST, "ya existe"},
      {ENOTEMPTY, "la carpeta no está vacía"},
      {EBUSY, "en uso por otro programa"},
      {ETXTBSY, "en uso por otro programa"},
      {EMFILE, "demasiados archivos abiertos"},
      {ENFILE, "demasiados archivos abiertos"},
      {ELOOP, "demasiados enlaces simbólicos seguidos"},
      {EXDEV, "no se puede mover a otro disco"},
      {ENOEXEC, "no es un programa que se pueda ejecutar"},
      {EAGAIN, "recursos del sistema agotados"},
      {ECONNREFUSED, "conexión rechazada"},
      {ETIMEDOUT, "tiempo de espera agotado"},
      {EHOSTUNREACH, "servidor inalcanzable"},
      {ENETUNREACH, "servidor inalcanzable"},
      {EADDRINUSE, "dirección ya en uso"},
  };
  for (const auto& [e, causa] : casos) {
    SCOPED_TRACE(e);
    // For ENOENT this builds "no existe (" plus the C library's message plus ")". The result of
    // strerror is copied into the string at once, because a later call may overwrite its buffer.
    const std::string esperado = std::string(causa) + " (" + std::strerror(e) + ")";
    EXPECT_EQ(texto_errno(e), esperado);
    // On POSIX the system category also holds errno values, so both categories must read the same
    // as the bare number.
    EXPECT_EQ(texto_codigo(std::error_code(e, std::system_category())), esperado);
    EXPECT_EQ(texto_codigo(std::error_code(e, std::generic_category())), esperado);
  }
}

TEST(TextoErrno, UnCodigoSinPalabrasDiceSuNumero) {
  // EINVAL and EPIPE are real codes without a Spanish cause, while 4242 is no errno at all. All
  // three fall back to the number, as in "error del sistema 4242 (...)", with whatever strerror
  // says for it.
  const int casos[] = {EINVAL, EPIPE, 4242};
  for (int e : casos) {
    SCOPED_TRACE(e);
    EXPECT_EQ(texto_errno(e), "error del sistema " + std::to_string(e) + " (" + std::strerror(e) + ")");
  }
}

}  // namespace
}  // namespace tvh
