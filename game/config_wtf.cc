#include "game/config_wtf.h"

#include <algorithm>
#include <set>
#include <vector>

#include "comun/ajustes.h"
#include "platform/error.h"
#include "platform/ficheros.h"

namespace tvh {

// The result is valid UTF-8 whatever the input, so a second pass changes nothing;
// cabe_en_una_linea relies on that to detect bad text by comparison.
std::string repara_utf8(std::string_view t) {
  std::string r;
  r.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    auto c = static_cast<unsigned char>(t[i]);
    // The lead byte gives the length; a stray continuation byte such as 0x82, or a byte like 0xFF,
    // gives 0 and is invalid by itself.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= t.size();
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto d = static_cast<unsigned char>(t[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      r.append(t.substr(i, n));
      i += n;
    } else {
      r += "\xEF\xBF\xBD";
      // Advances one byte, not the claimed length, so valid text after a broken sequence survives:
      // E2 82 41 becomes two replacement characters and then A.
      ++i;
    }
  }
  return r;
}

std::vector<std::string> parte_lineas(std::string_view t) {
  // LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS.
  std::vector<std::string> lineas;
  std::string actual;
  std::size_t i = 0;
  auto corta = [&](std::size_t salto) {
    lineas.push_back(actual);
    actual.clear();
    i += salto;
  };
  while (i < t.size()) {
    char c = t[i];
    if (c == '\r') {
      corta(i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1);
    } else if (c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
      corta(1);
    } else if (t.substr(i, 2) == "\xC2\x85") {
      corta(2);
    } else if (t.substr(i, 3) == "\xE2\x80\xA8" || t.substr(i, 3) == "\xE2\x80\xA9") {
      corta(3);
    } else {
      actual += c;
      ++i;
    }
  }
  // Text after the last break is a line only if there is some: "a\r\n\r\nb" gives a, an empty line
  // and b, while "a\r\n" gives just a.
  if (!actual.empty()) lineas.push_back(actual);
  return lineas;
}

namespace {

bool es_blanco(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1f'); }

// Up to three pieces split at runs of white space; the third is the rest of the line.
std::vector<std::string> tres_piezas(const std::string& linea) {
  std::vector<std::string> p;
  std::size_t i = 0;
  while (p.size() < 2) {
    while (i < linea.size() && es_blanco(linea[i])) ++i;
    if (i >= linea.size()) return p;
    std::size_t j = i;
    while (j < linea.size() && !es_blanco(linea[j])) ++j;
    p.push_back(linea.substr(i, j - i));
    i = j;
  }
  while (i < linea.size() && es_blanco(linea[i])) ++i;
  if (i < linea.size()) p.push_back(linea.substr(i));
  return p;
}

std::string texto_valor(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();
}

// Text that stays one line of UTF-8 once written and read back.
bool cabe_en_una_linea(const std::string& t) {
  if (repara_utf8(t) != t) return false;
  std::vector<std::string> l = parte_lineas(t);
  // Splitting empty text gives no lines, hence the separate case. The count alone would not do:
  // "a\n" also splits into one line, a, which differs from the text.
  return t.empty() || (l.size() == 1 && l[0] == t);
}

// A setting line is only found again under a key that is one word of that line;
// values are written bare, so one holding a line break would add lines of its own
// (another portal, say) to the player's file. Checked before the file is touched.
void comprueba_forzado(const std::string& clave, const std::string& valor) {
  auto cita = [](const std::string& t) { return Json(t).dump(-1, ' ', true, Json::error_handler_t::replace); };
  if (clave.empty() || !cabe_en_una_linea(clave) ||
      std::any_of(clave.begin(), clave.end(), [](char c) { return es_blanco(c); })) {
    throw Error("clave no valida para Config.wtf: " + cita(clave));
  }
  if (!cabe_en_una_linea(valor)) throw Error("valor no valido para Config.wtf en " + cita(clave));
}

}  // namespace

namespace {

const char* que_es(Tipo t) { return t == Tipo::enlace ? "un enlace" : "un archivo especial"; }

}  // namespace

void escribe_config_wtf(const fs::path& retail, const std::string& portal, const Json& extra,
                        const FuncionLog& log) {
  const fs::path wtf = retail / "WTF";
  auto anota = [&](const std::string& t) {
    if (log) log(t);
  };
  std::vector<std::pair<std::string, std::string>> valores;
  auto fuerza = [&](const std::string& k, std::string v) {
    for (auto& [clave, valor] : valores) {
      if (clave == k) {
        valor = std::move(v);
        return;
      }
    }
    valores.emplace_back(k, std::move(v));
  };
  for (const auto& [k, v] : CONFIG_WTF_DEFECTO) fuerza(std::string(k), std::string(v));
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) {
      if (!v.is_null()) fuerza(k, texto_valor(v));
    }
  }
  fuerza("portal", portal);
  for (const auto& [k, v] : valores) comprueba_forzado(k, v);

  // A link at WTF would put the file in another folder; one at Config.wtf would
  // read a file of anyone's choosing into the game's settings, and write them
  // there. Only the link goes, never what it points to.
  if (const Tipo t = tipo_de(wtf); t == Tipo::enlace || t == Tipo::otro) {
    anota("Config.wtf: se quita '" + utf8_de_ruta(wtf) + "': es " + que_es(t) +
          " y en su sitio va la carpeta del juego");
    borra_todo(wtf);
  }
  crea_carpetas(wtf);
  const fs::path destino = wtf / "Config.wtf";
  std::vector<std::string> lineas;
  bool hay_previo = false;
  switch (const Tipo t = tipo_de(destino)) {
    case Tipo::fichero:
      lineas = parte_lineas(repara_utf8(lee_fichero_propio(destino)));
      hay_previo = true;
      break;
    case Tipo::enlace:
    case Tipo::otro:
      anota("Config.wtf: se quita '" + utf8_de_ruta(destino) + "': es " + que_es(t) +
            "; se escribe uno nuevo sin leerlo");
      borra(destino);
      break;
    case Tipo::carpeta:
      throw Error("'" + utf8_de_ruta(destino) + "' es una carpeta: muévela o bórrala para que el juego guarde su "
                  "configuración");
    case Tipo::nada:
      break;
  }

  std::set<std::string> vistos;
  std::string salida;
  auto linea_set = [](const std::string& k, const std::string& v) { return "SET " + k + " \"" + v + "\""; };
  for (const std::string& l : lineas) {
    std::vector<std::string> p = tres_piezas(l);
    const std::pair<std::string, std::string>* forzado = nullptr;
    if (p.size() >= 2 && p[0] == "SET") {
      for (const auto& kv : valores) {
        if (kv.first == p[1]) forzado = &kv;
      }
    }
    if (forzado != nullptr) {
      salida += linea_set(forzado->first, forzado->second);
      vistos.insert(forzado->first);
    } else {
      salida += l;
    }
    salida += "\r\n";
  }
  for (const auto& [k, v] : valores) {
    if (vistos.count(k) == 0) salida += linea_set(k, v) + "\r\n";
  }
  // The player's access rights go to the new file before any of the text does.
  const fs::path temporal = wtf / "Config.tmp";
  Fichero f(temporal, Fichero::Modo::crear);
  if (hay_previo) iguala_permisos(destino, temporal);
  f.escribe_en(0, salida.data(), salida.size());
  // Committed before the rename: a cut leaves the player's old file or this one,
  // never an empty one in its place.
  f.confirma();
  f.cierra();
  reemplaza(temporal, destino);
}

}  // namespace tvh
