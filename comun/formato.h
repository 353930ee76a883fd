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

// The progress lines of a check and of a download, as the window and the tools show
// them: "Verificados 1,2 GB de 3,4 GB · 600,0 MB/s" (over `segundos` so far) and
// "1,2 GB de 3,4 GB · 50,0 MB/s · quedan 44 s" (the time left while the speed is
// known).
std::string texto_verificados(double hecho, double total, double segundos);
std::string texto_descargados(double hecho, double total, double velocidad);

// The first `n` characters (code points, not bytes) of a UTF-8 text.
std::string primeros(const std::string& t, std::size_t n);
// ASCII letters in lower case; other bytes as they are.
std::string minusculas(std::string_view s);

}  // namespace tvh
