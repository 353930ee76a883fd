// Short Spanish texts for byte counts and durations, as the window shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// The download speed limit (KiB/s) in the units the speed is shown in: "sin
// límite" for 0, "5,0 MB/s".
std::string texto_limite_descarga(std::int64_t kib);

// The first `n` characters (code points, not bytes) of a UTF-8 text.
std::string primeros(const std::string& t, std::size_t n);
// ASCII letters in lower case; other bytes as they are.
std::string minusculas(std::string_view s);

// Whether a line fits where it is shown (measured by the window).
using Cabe = std::function<bool(const std::string&)>;

// A failure text whose path comes first, "no se pudo borrar 'C:\...\x': en uso por
// otro programa (...)", with its cause first instead: "en uso por otro programa
// (...) — no se pudo borrar 'C:\...\x'". What the line is about stays in front
// ("No se pudo escribir Config.wtf: es una carpeta — no se pudo abrir '...'").
// Other texts come back unchanged.
std::string causa_primero(const std::string& t);
// A path shortened in its middle until `cabe` takes it: its start and its last
// names stay, "…" stands for the folders between ("C:\Juegos\…\Data\data.001"),
// and at the end the last name itself loses its middle. The shortest form when
// nothing fits.
std::string acorta_ruta(const std::string& ruta, const Cabe& cabe);
// A line made to fit: unchanged when it does; otherwise the cause before the path
// (causa_primero), the path shortened in its middle, and only then the end cut
// with "…". The log keeps the whole text; this is what the player reads.
std::string ajusta_linea(const std::string& t, const Cabe& cabe);
// A failure's cause without the path it names, for a line that shows the path
// elsewhere: "no se pudo crear la carpeta 'C:\x': permiso denegado (…)" reads
// "permiso denegado (…)"; what the line is about stays ("No se pudo escribir
// Config.wtf: es una carpeta"). Other texts come back unchanged.
std::string sin_ruta(const std::string& t);

}  // namespace tvh
