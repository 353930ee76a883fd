// What every platform says the same way: the words for each cause, and the text
// for anything caught.
#include "platform/error.h"

#include <cerrno>
#include <filesystem>
#include <new>

#include "platform/causas.h"
#include "platform/ficheros.h"

namespace tvh {

// The words are string literals, so the pointer stays valid and the caller frees nothing. A code
// with no entry gives nullptr, which texto_errno checks before it builds its text; texto_excepcion
// builds a string from the not_enough_memory words without checking, so that entry must stay. Two
// names with the same errno value cannot both be cases: where EWOULDBLOCK equals EAGAIN, as on
// Linux, adding operation_would_block would not compile.
const char* causa(std::errc c) {
  switch (c) {
    case std::errc::no_such_file_or_directory: return "no existe";
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return "permiso denegado";
    case std::errc::no_space_on_device: return "no queda espacio en el disco";
    case std::errc::file_too_large: return "archivo demasiado grande";
    case std::errc::filename_too_long: return "nombre demasiado largo";
    case std::errc::not_enough_memory: return "memoria insuficiente";
    case std::errc::read_only_file_system: return "disco de solo lectura";
    case std::errc::io_error: return "error de entrada/salida del disco";
    case std::errc::is_a_directory: return "es una carpeta";
    case std::errc::not_a_directory: return "parte de la ruta no es una carpeta";
    case std::errc::file_exists: return "ya existe";
    case std::errc::directory_not_empty: return "la carpeta no está vacía";
    case std::errc::device_or_resource_busy:
    case std::errc::text_file_busy: return "en uso por otro programa";
    case std::errc::too_many_files_open:
    case std::errc::too_many_files_open_in_system: return "demasiados archivos abiertos";
    case std::errc::too_many_symbolic_link_levels: return "demasiados enlaces simbólicos seguidos";
    case std::errc::cross_device_link: return "no se puede mover a otro disco";
    case std::errc::executable_format_error: return "no es un programa que se pueda ejecutar";
    // What std::thread reports when no thread can be started.
    case std::errc::resource_unavailable_try_again: return "recursos del sistema agotados";
    case std::errc::connection_refused: return "conexión rechazada";
    case std::errc::timed_out: return "tiempo de espera agotado";
    case std::errc::host_unreachable:
    case std::errc::network_unreachable: return "servidor inalcanzable";
    case std::errc::address_in_use: return "dirección ya en uso";
    default: return nullptr;
  }
}

// The cast works because std::errc enumerators have the values of the errno macros. The C
// library's own message follows the Spanish words, so codes that share the same words, as EACCES
// and EPERM do, can still be told apart in a log.
std::string texto_errno(int e) {
  const char* c = causa(static_cast<std::errc>(e));
#ifdef EDQUOT
  // A full quota is, for the player, a full disk.
  if (e == EDQUOT) c = causa(std::errc::no_space_on_device);
#endif
  const std::string sistema = std::generic_category().message(e);
  if (c != nullptr) return std::string(c) + " (" + sistema + ")";
  // A code without words keeps its number: EDOM, 33 on Linux, gives "error del sistema 33 (...)".
  return "error del sistema " + std::to_string(e) + " (" + sistema + ")";
}

std::string texto_excepcion(const std::exception& e) {
  if (dynamic_cast<const Error*>(&e) != nullptr) return e.what();
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return std::string(causa(std::errc::not_enough_memory)) + " (" + e.what() + ")";
  }
  // Tested before std::system_error, its base class: in the other order that branch would take it
  // and the paths would be lost.
  if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) {
    // Its what() is an English sentence; the code and the paths say it all.
    std::string t = texto_codigo(f->code());
    if (f->path1().empty()) return t;
    std::string rutas = "'" + utf8_de_ruta(f->path1()) + "'";
    if (!f->path2().empty()) rutas += " y '" + utf8_de_ruta(f->path2()) + "'";
    return "no se pudo usar " + rutas + ": " + t;
  }
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) return texto_codigo(s->code());
  return std::string("error interno (") + e.what() + ")";
}

// Units are tried from the largest down, and one is taken only when it divides the value exactly:
// 1610612736 (1.5 GiB) gives "1536 MiB", while 1536 gives "1536 bytes". The >= tests keep 0 out of
// the larger units, since 0 % kGiB is 0 too; it comes out as "0 bytes".
std::string texto_limite(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * kKiB, kGiB = kMiB * kKiB;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace tvh
