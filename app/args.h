// Reading the command line of one run.
#pragma once

#include <string>
#include <vector>

#include "comun/argumentos.h"

namespace tvh {

// Parses the arguments after the program name. Never fails: unknown or incomplete
// arguments are skipped, and a repeated option keeps its last value.
Argumentos args_cli(const std::vector<std::string>& argumentos);

}  // namespace tvh
