// Short Spanish texts for byte counts and durations, as the window shows them.
#pragma once

#include <string>

namespace tvh {

// "1,2 KB", "67,1 MB", "999 B": decimal units, one decimal with a comma, halves to even.
std::string bonito(double n);
// "59 s", "1 min", "25 h 01 min".
std::string tiempo(double segundos);

}  // namespace tvh
