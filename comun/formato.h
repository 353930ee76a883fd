// Short Spanish texts for byte counts and durations, as the window shows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tvh {

// "1,2 KB", "67,1 MB", "999 B": decimal units, one decimal with a comma, halves to even.
std::string bonito(double n);
// "59 s", "1 min", "25 h 01 min".
std::string tiempo(double segundos);

// The first `n` characters (code points, not bytes) of a UTF-8 text.
std::string primeros(const std::string& t, std::size_t n);
// ASCII letters in lower case; other bytes as they are.
std::string minusculas(std::string_view s);

}  // namespace tvh
