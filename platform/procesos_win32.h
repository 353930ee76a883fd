// Command lines and environment blocks for CreateProcessW, shared by
// servicios_win32.cc and consola_win32.cc and tested on their own. No Windows
// header here: only wide strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvh {

// One argument quoted so that CommandLineToArgvW and the C runtime give it back
// unchanged: left bare when it has no blank or quote; otherwise in quotes, with
// the backslashes before a quote (or before the closing quote) doubled.
std::wstring cita_argumento(std::wstring_view a);
// The program in plain quotes (argv[0] knows no escapes; paths hold no quotes),
// then each argument quoted.
std::wstring linea_de_ordenes(std::wstring_view programa, const std::vector<std::wstring>& argumentos);

// The program a command line starts with: its first word, in quotes or bare.
std::wstring programa_de_linea(std::wstring_view linea);

// "NOMBRE=valor" entries as the block CreateProcessW takes with
// CREATE_UNICODE_ENVIRONMENT: sorted by name without regard to case, each entry
// NUL-terminated, one more NUL at the end (two when empty).
std::wstring bloque_entorno(std::vector<std::wstring> entradas);

}  // namespace tvh
