// tvh-publica's steps after a publication was prepared apart: making it live in an
// order that never lets a manifest name what is not there yet (--activa), keeping
// every manifest made live under a name of its own, and finding, or removing on
// request, the objects no kept manifest names (--huerfanos).
//
// The folder prepared (the staging folder) is laid out as the served one: the
// manifest, its .sig and .gz, its block maps and the objects, each at the path
// that its address has below the manifest's (maps, the launcher) or below
// base_url (objects). Both are the same folder in the operator's guide.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvh::en_linea {

namespace fs = std::filesystem;

// A command line these steps cannot run: usage and exit 2.
struct ErrorUso : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `--clave` or `--clave=VALOR` as its key and its value when written with one;
// none when `a` is not an option at all.
inline std::optional<std::pair<std::string, std::optional<std::string>>> parte_opcion(const std::string& a) {
  if (a.size() < 3 || a.compare(0, 2, "--") != 0) return std::nullopt;
  std::string clave = a.substr(2);
  std::optional<std::string> valor;
  if (auto igual = clave.find('='); igual != std::string::npos) {
    valor = clave.substr(igual + 1);
    clave.resize(igual);
  }
  return std::make_pair(std::move(clave), std::move(valor));
}

// The folder of the manifests kept by the activation, below the served folder:
// manifiestos/<manifest's file name>/<NNNNNN>-<version>.json, numbered from 1 in
// the order they went live, and pendiente.json while one is being activated.
inline constexpr const char* kArchivo = "manifiestos";

// Writes a published document whole and committed, in one rename. Caches and
// launchers tell versions of a file apart by its time in whole seconds and its
// size (nginx's ETag and Last-Modified): the same bytes published again leave the
// file as it was, so the copies they hold stay good, and other bytes always get a
// later second than the file they replace, even within the same second and with
// the same size. Returns whether it wrote.
bool publica_fichero(const fs::path& destino, std::string_view datos);

// Throws Error when the document is a manifest any launcher would refuse, in
// whole or in one entry: it is never published.
void comprueba_como_lanzador(const std::string& texto);

// `tvh-publica --activa PREPARADA/MANIFEST --servida SERVIDA [...]` with `args` the
// whole command line after the program's name. Exit status: 0 live (or, with
// --solo-objetos, the objects in place), 3 a mirror lacks objects (nothing new is
// live), 1 any other failure (nothing new is live). Throws ErrorUso.
int activa(const std::vector<std::string>& args);

// `tvh-publica --huerfanos SERVIDA [--conserva N] [--borra]`. Exit status 0, or 1
// when the kept manifests cannot be read (then nothing is removed). Throws ErrorUso.
int huerfanos(const std::vector<std::string>& args);

}  // namespace tvh::en_linea
