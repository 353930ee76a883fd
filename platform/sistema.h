// The process and its surroundings: command line, own image, environment.
// Backends: sistema_posix.cc, sistema_win32.cc.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tvh {

// Stores the process's arguments as the entry point received them (UTF-8).
// Called once, first thing in main.
void fija_argumentos(std::vector<std::string> argumentos);
// All arguments, the program name first, as stored by fija_argumentos.
const std::vector<std::string>& argumentos_proceso();

// Path of the running program image; empty when it cannot be found.
std::filesystem::path imagen_proceso();
// The value of an environment variable; none when it is not set.
std::optional<std::string> variable_entorno(const std::string& nombre);
// The user's home folder.
std::filesystem::path carpeta_personal();

// The local date and time now, as "%Y-%m-%d %H:%M:%S".
std::string hora_local();

// Whether the descriptor (1 standard output, 2 standard error) is a terminal or
// console, where a progress line can be rewritten in place.
bool es_terminal(int descriptor);

// Hands the heap's free pages back to the system. The allocator keeps what a
// finished job freed for the next allocation, and a job over a whole client frees
// tens of megabytes that an idle launcher would otherwise keep resident.
void devuelve_memoria_libre();

}  // namespace tvh
