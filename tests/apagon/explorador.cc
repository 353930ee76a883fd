#include "tests/apagon/explorador.h"

#include <algorithm>
#include <exception>
#include <map>
#include <random>
#include <set>

namespace tvh::prueba::apagon {

std::string Informe::resumen(const std::string& carga) const {
  std::string r = carga + ": estados de apagón: " + std::to_string(estados) + " (de " + std::to_string(distintos) +
                  " distintos: ext4 data=ordered " + std::to_string(estados_ext4) + ", NTFS " +
                  std::to_string(estados_ntfs) + "; " + std::to_string(cortes) + " cortes)";
  if (!fallos.empty()) r += "; " + std::to_string(fallos.size()) + " fallan";
  return r;
}

Informe explora(const Grabadora& g, const fs::path& raiz, const std::function<std::string(const Arbol&)>& juzga,
                std::uint64_t semilla, const std::vector<Sistema>& sistemas, std::size_t maximo) {
  Informe inf;
  struct Visto {
    Sistema s;
    Corte c;
  };
  // Each distinct tree once, named by the cut of the first class that gives it.
  std::map<std::string, Visto> vistos;
  for (Sistema s : sistemas) {
    std::set<std::string> propios;
    for (const Corte& c : cortes(g.pasos(), s, semilla)) {
      ++inf.cortes;
      std::string h = aplica(g.inicial(), g.pasos(), s, c).huella();
      propios.insert(h);
      auto it = vistos.find(h);
      if (it == vistos.end()) {
        vistos.emplace(std::move(h), Visto{s, c});
      } else if (c.clase < it->second.c.clase) {
        it->second = Visto{s, c};
      }
    }
    (s == Sistema::ext4 ? inf.estados_ext4 : inf.estados_ntfs) = propios.size();
  }
  inf.distintos = vistos.size();

  // Past the bound: the prefix states first, then drawn from the others alike.
  std::vector<const Visto*> clases[2];
  for (const auto& par : vistos) clases[par.second.c.clase == Corte::Clase::muerte ? 0 : 1].push_back(&par.second);
  // The prefix states take at most 60 % of the bound while the others would
  // fill the rest.
  std::mt19937_64 azar(semilla);
  const std::size_t cupo = std::min(clases[0].size(), std::max(maximo * 6 / 10, maximo - std::min(maximo, clases[1].size())));
  std::vector<const Visto*> orden;
  for (std::size_t c = 0; c < 2; ++c) {
    std::vector<const Visto*>& clase = clases[c];
    const std::size_t caben = c == 0 ? cupo : std::min(clase.size(), maximo - orden.size());
    if (caben < clase.size()) {
      std::shuffle(clase.begin(), clase.end(), azar);
      clase.resize(caben);
    }
    orden.insert(orden.end(), clase.begin(), clase.end());
  }
  // In the order of the cuts, so that a report reads along the recording.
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
