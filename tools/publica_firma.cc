/*
 * Checks the operator's private key, picks the next serie, signs a manifest's text and creates new
 * key pairs. The PEM that lee_clave_privada returns is in the form escribe_firma takes as `clave`,
 * so a bad key can be caught before there is anything to sign. No state is kept between calls:
 * what lasts is in the files.
 */
#include <algorithm>
#include "tools/publica_firma.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/firma.h"
#include "platform/json.h"
#include "platform/md5.h"
#include "platform/secreto.h"

namespace tvh::firmas {

std::string lee_clave_privada(const fs::path& ruta) {
  std::string pem = lee_fichero(ruta);
  try {
    // A trial signature over empty data, its result dropped: a key that cannot sign throws here.
    firma_datos(pem, "");
  } catch (const Error& e) {
    throw Error("--clave-privada '" + utf8_de_ruta(ruta) + "': " + e.what());
  }
  return pem;
}

std::int64_t serie_siguiente(std::optional<std::int64_t> mayor) {
  // With 41 as the highest earlier serie this gives 42; the clock counts only when there is none.
  if (mayor) return *mayor + 1;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sha256_fichero(const fs::path& p) { return sha256_hex(lee_fichero(p)); }

void escribe_firma(const fs::path& manifest, std::string_view texto, const std::string& clave) {
  // += extends the whole file name: manifest.json gives manifest.json.sig, with its temporary
  // beside it.
  fs::path sig = manifest, temporal = manifest;
  sig += ".sig";
  temporal += ".sig.tmp";
  escribe_atomico(sig, temporal, a_base64(firma_datos(clave, texto)) + "\n", true);
}

void genera_claves_en(const fs::path& carpeta) {
  const fs::path privada = carpeta / "clave_privada.pem", publica = carpeta / "clave_publica.pem";
  // Both paths are checked before either is written, so one leftover file is enough to refuse.
  for (const fs::path& p : {privada, publica}) {
    std::error_code ec;
    // symlink_status does not follow links: a dangling link also counts as existing.
    if (fs::exists(fs::symlink_status(p, ec))) {
      // The launchers in players' hands may know this key already: losing it
      // would leave no way to sign for them.
      throw Error("ya existe '" + utf8_de_ruta(p) + "': no se reemplaza una clave");
    }
  }
  crea_carpetas(carpeta);
  ParDeClaves par = genera_claves();
  escribe_secreto(privada, par.privada);
  escribe_fichero(publica, par.publica, true);
  std::printf(
      "clave privada: %s\n"
      "  solo la lee su dueño; guárdala fuera del servidor web y con copia de seguridad.\n"
      "clave pública: %s\n"
      "  compila el lanzador con ella: cmake -DTVH_CLAVES_MANIFEST=%s ...\n"
      "  (o pégala en CLAVES_MANIFEST de comun/ajustes.h), y firma cada manifest con\n"
      "  tvh-publica ... --clave-privada %s\n",
      utf8_de_ruta(privada).c_str(), utf8_de_ruta(publica).c_str(), utf8_de_ruta(publica).c_str(),
      utf8_de_ruta(privada).c_str());
}

}  // namespace tvh::firmas
