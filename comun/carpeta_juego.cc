#include "comun/carpeta_juego.h"

#include <charconv>
#include <vector>

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "platform/ficheros.h"

namespace tvh {

namespace {

std::size_t unidades_utf16(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation bytes
    // A character is counted at its lead byte: "ñ" is two bytes but one unit, while a four-byte
    // emoji counts as two.
    n += c >= 0xF0 ? 2 : 1;           // beyond U+FFFF: a surrogate pair
  }
  return n;
}

std::string decimal(std::size_t n) {
  char b[24];
  // `to_chars` writes no closing zero, so the string ends at `r.ptr`; 24 characters hold the 20
  // digits of the largest 64-bit value.
  auto r = std::to_chars(b, b + sizeof b, n);
  return std::string(b, r.ptr);
}

// `p` is `base` or lies below it, compared as the platform compares names.
bool en_o_bajo(const fs::path& p, const fs::path& base) {
  // Below, "x" is appended to `p` so that the base folder itself also counts as lying inside.
  if (base.empty()) return false;
  return esta_dentro(p / "x", carpeta_absoluta(utf8_de_ruta(base)));
}

}  // namespace

fs::path carpeta_absoluta(const std::string& texto) {
  fs::path p = ruta_de_utf8(texto);
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  // This works on the text alone: "/a/b/../c/" becomes "/a/c/" without looking at the disk or
  // following links.
  a = a.lexically_normal();
  // "C:\Juegos\" and "C:\Juegos" are one folder; a root keeps its separator.
  if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
  return a;
}

std::optional<std::string> prueba_escritura(const fs::path& carpeta) {
  // The folders this probe makes, outermost first, to take away afterwards.
  std::vector<fs::path> hechas;
  std::error_code ec;
  // With only "/a" present, "/a/b/c" records "/a/b" and "/a/b/c". A root is its own parent, so a
  // missing drive would loop forever without the break.
  for (fs::path p = carpeta; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    hechas.insert(hechas.begin(), p);
    if (p == p.parent_path()) break;
  }
  std::optional<std::string> fallo;
  try {
    crea_carpetas(carpeta);
    const fs::path prueba = carpeta / ".tvh_prueba_escritura";
    escribe_fichero(prueba, "x");
    borra(prueba);
  } catch (const std::exception& e) {
    fallo = texto_fallo(e);
  }
  // Deepest first, because `remove` takes away a folder only when it is empty. Errors go to `ec`,
  // so they do not replace the probe's answer.
  for (auto it = hechas.rbegin(); it != hechas.rend(); ++it) fs::remove(*it, ec);
  return fallo;
}

std::size_t largo_maximo_carpeta() {
  // The tail is 10 units of "\_retail_\" plus 26 of the program name, which leaves 223 for the
  // folder.
  return 259 - unidades_utf16("\\_retail_\\" + std::string(BURRALIS_EXE));
}

std::optional<std::string> carpeta_demasiado_larga(const fs::path& carpeta) {
  const std::size_t n = unidades_utf16(utf8_de_ruta(carpeta));
  if (n <= largo_maximo_carpeta()) return std::nullopt;
  // Said so that the count and the limit fit a status line beside what it is about.
  return "la ruta '" + utf8_de_ruta(carpeta) + "': tiene " + decimal(n) + " caracteres y el juego admite " +
         decimal(largo_maximo_carpeta());
}

AvisoCarpeta aviso_carpeta(const fs::path& carpeta, const std::map<std::string, std::string>& entorno) {
  static const std::pair<const char*, AvisoCarpeta> kVariables[] = {
      {"programfiles", AvisoCarpeta::archivos_de_programa},
      {"programfiles(x86)", AvisoCarpeta::archivos_de_programa},
      {"programw6432", AvisoCarpeta::archivos_de_programa},
      {"onedrive", AvisoCarpeta::onedrive},
      {"onedriveconsumer", AvisoCarpeta::onedrive},
      {"onedrivecommercial", AvisoCarpeta::onedrive},
  };
  for (const auto& [nombre, valor] : entorno) {
    // Lowering the name here is why the map is walked rather than searched by key; the first match
    // in the map's order decides.
    const std::string n = minusculas(nombre);
    for (const auto& [variable, aviso] : kVariables) {
      if (n == variable && !valor.empty() && en_o_bajo(carpeta, ruta_de_utf8(valor))) return aviso;
    }
  }
  return AvisoCarpeta::ninguno;
}

std::string pregunta_aviso(AvisoCarpeta aviso, const std::string& carpeta) {
  switch (aviso) {
    case AvisoCarpeta::archivos_de_programa:
      return "La carpeta " + carpeta +
             " está dentro de Archivos de programa: Windows solo deja escribir ahí como administrador, así que las "
             "actualizaciones y reparaciones fallarán.\n\n¿Usarla de todos modos?";
    case AvisoCarpeta::onedrive:
      return "La carpeta " + carpeta +
             " está dentro de OneDrive: el juego entero (más de 100 GB) se subiría a la nube y OneDrive puede dejar "
             "archivos solo en línea, sin descargar.\n\n¿Usarla de todos modos?";
    case AvisoCarpeta::ninguno:
      break;
  }
  return {};
}

std::string motivo_aviso(AvisoCarpeta aviso) {
  switch (aviso) {
    case AvisoCarpeta::archivos_de_programa: return "está dentro de Archivos de programa";
    case AvisoCarpeta::onedrive: return "está dentro de OneDrive";
    case AvisoCarpeta::ninguno: break;
  }
  return {};
}

}  // namespace tvh
