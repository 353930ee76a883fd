#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/causas.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/secreto.h"

namespace tvh {

void escribe_secreto(const fs::path& p, std::string_view datos) {
  auto falla = [&](int e) { return Error("no se pudo escribir '" + utf8_de_ruta(p) + "': " + texto_errno(e)); };
  // O_EXCL: never through a link an attacker left in its place either.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw falla(errno);
  int e = 0;
  // The umask may only have taken bits away; make the mode exact.
  if (::fchmod(fd, 0600) != 0) e = errno;
  for (std::size_t hecho = 0; e == 0 && hecho < datos.size();) {
    ssize_t n = ::write(fd, datos.data() + hecho, datos.size() - hecho);
    if (n < 0 && errno != EINTR) e = errno;
    if (n > 0) hecho += static_cast<std::size_t>(n);
  }
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(p.c_str());
    throw falla(e);
  }
}

}  // namespace tvh
