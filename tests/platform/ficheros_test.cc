#include "platform/ficheros.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

TEST(Ficheros, HoraEnNanosegundosAlGranoDeFiletime) {
  CarpetaTemporal t;
  fs::path p = t / "f";
  prueba::escribe(p, "abc");
  // 2023-11-14 22:13:20.123456789 UTC: Windows keeps 100 ns ticks, so the last two
  // digits go on both platforms.
  prueba::fija_hora_ns(p, 1700000000123456789LL);
  Atributos a = atributos(p);
  EXPECT_EQ(a.tam, 3);
  EXPECT_EQ(a.mtime_ns, 1700000000123456700LL);
  EXPECT_THROW(atributos(t / "no"), Error);
}

TEST(Ficheros, ReemplazaSobreUnFicheroExistente) {
  CarpetaTemporal t;
  prueba::escribe(t / "nuevo", "nuevo");
  prueba::escribe(t / "viejo", "viejo contenido");
  reemplaza(t / "nuevo", t / "viejo");
  EXPECT_EQ(prueba::lee(t / "viejo"), "nuevo");
  EXPECT_FALSE(fs::exists(t / "nuevo"));
  try {
    reemplaza(t / "no-existe", t / "viejo");
    FAIL();
  } catch (const ErrorAcceso&) {
    FAIL() << "a missing file is not a refusal";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no-existe"), std::string::npos) << e.what();
  }
}

TEST(Ficheros, FicheroConLongitudFijaYEscriturasPorDesplazamiento) {
  CarpetaTemporal t;
  fs::path p = t / "grande.part";
  {
    Fichero f(p, Fichero::Modo::crear);
    f.fija_longitud(10);
    f.escribe_en(6, "XYZW", 4);
    f.vuelca();
    f.confirma();
    EXPECT_EQ(f.tam(), 10);
  }
  {
    Fichero f(p, Fichero::Modo::leer_escribir);
    f.escribe_en(0, "ab", 2);
  }
  EXPECT_EQ(prueba::lee(p), std::string("ab\0\0\0\0XYZW", 10));
  EXPECT_TRUE(es_fichero(p));
  EXPECT_FALSE(es_fichero(t.ruta()));
  EXPECT_TRUE(borra(p));
  EXPECT_FALSE(borra(p));
  EXPECT_THROW(Fichero(p, Fichero::Modo::leer), Error);
}

TEST(Ficheros, EscrituraAtomicaYAnadido) {
  CarpetaTemporal t;
  escribe_atomico(t / "a.json", t / "a.tmp", "[1]");
  escribe_atomico(t / "a.json", t / "a.tmp", "[1,2]");
  EXPECT_EQ(lee_fichero(t / "a.json"), "[1,2]");
  EXPECT_FALSE(fs::exists(t / "a.tmp"));
  anade_fichero(t / "log", "uno\r\n");
  anade_fichero(t / "log", "dos\r\n");
  EXPECT_EQ(lee_fichero(t / "log"), "uno\r\ndos\r\n");
  EXPECT_EQ(utf8_de_ruta(ruta_de_utf8("carpeta/\xC3\xB1.txt")), "carpeta/\xC3\xB1.txt");
}

}  // namespace
}  // namespace tvh
