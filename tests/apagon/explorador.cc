#include "tests/apagon/explorador.h"

#include <algorithm>
#include <exception>
#include <set>
#include <map>

namespace tvh::prueba::apagon {

std::string Informe::resumen(const std::string& carga) const {
  std::string r = carga + ": estados de apagón: " + std::to_string(estados) + " (ext4 data=ordered " +
                  std::to_string(estados_ext4) + ", NTFS " + std::to_string(estados_ntfs) + "; " +
                  std::to_string(cortes) + " cortes)";
  if (!fallos.empty()) r += "; " + std::to_string(fallos.size()) + " fallan";
  return r;
}

Informe explora(const Grabadora& g, const fs::path& raiz, const std::function<std::string(const Arbol&)>& juzga,
                std::uint64_t semilla, const std::vector<Sistema>& sistemas) {
  Informe inf;
  struct Visto {
    Sistema s;
    Corte c;
  };
  std::map<std::string, Visto> vistos;
  for (Sistema s : sistemas) {
    std::set<std::string> propios;
    for (const Corte& c : cortes(g.pasos(), s, semilla)) {
      ++inf.cortes;
      std::string h = aplica(g.inicial(), g.pasos(), s, c).huella();
      propios.insert(h);
      if (vistos.count(h) != 0) continue;
      vistos.emplace(std::move(h), Visto{s, c});
    }
    (s == Sistema::ext4 ? inf.estados_ext4 : inf.estados_ntfs) = propios.size();
  }
  // In the order of the cuts, so that a report reads along the recording.
  std::vector<const Visto*> orden;
  for (const auto& par : vistos) orden.push_back(&par.second);
  std::stable_sort(orden.begin(), orden.end(), [](const Visto* a, const Visto* b) {
    return std::make_pair(a->c.k, static_cast<int>(a->s)) < std::make_pair(b->c.k, static_cast<int>(b->s));
  });
  for (const Visto* v : orden) {
    ++inf.estados;
    std::string fallo;
    try {
      const Arbol a = aplica(g.inicial(), g.pasos(), v->s, v->c);
      materializa(a, raiz);
      fallo = juzga(a);
    } catch (const std::exception& e) {
      fallo = std::string("excepción: ") + e.what();
    }
    if (!fallo.empty()) {
      inf.fallos.push_back(std::string(nombre(v->s)) + ", " + v->c.texto(g.pasos()) + ": " + fallo);
    }
  }
  return inf;
}

}  // namespace tvh::prueba::apagon
