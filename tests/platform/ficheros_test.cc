#include "platform/ficheros.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/md5.h"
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
  // The stored time is cut and not rounded: 1700000000123456789 / 100 * 100 = 1700000000123456700.
  EXPECT_EQ(a.mtime_ns, 1700000000123456700LL);
  // Unlike atributos_fichero, this lookup treats a missing file as an error.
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
    // The message must name the source, which is the path that is missing, and not the existing
    // target.
    EXPECT_NE(std::string(e.what()).find("no-existe"), std::string::npos) << e.what();
  }
}

TEST(Ficheros, FicheroConLongitudFijaYEscriturasPorDesplazamiento) {
  CarpetaTemporal t;
  fs::path p = t / "grande.part";
  {
    Fichero f(p, Fichero::Modo::crear);
    // With the length set to 10, four bytes at offset 6 fill 6 to 9 exactly, so the write doesn't
    // grow the file and bytes 0 to 5 read as zero.
    f.fija_longitud(10);
    f.escribe_en(6, "XYZW", 4);
    f.vuelca();
    f.confirma();
    EXPECT_EQ(f.tam(), 10);
  }
  {
    // This mode must keep what is there: after "ab" is written at 0, "XYZW" is still at the end.
    Fichero f(p, Fichero::Modo::leer_escribir);
    f.escribe_en(0, "ab", 2);
  }
  // The length is given because a string built from the literal alone would stop at the first zero
  // byte.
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
  // The second call finds a.json in place and must replace it whole, leaving no temporary file
  // behind.
  escribe_atomico(t / "a.json", t / "a.tmp", "[1,2]");
  EXPECT_EQ(lee_fichero(t / "a.json"), "[1,2]");
  EXPECT_FALSE(fs::exists(t / "a.tmp"));
  anade_fichero(t / "log", "uno\r\n");
  anade_fichero(t / "log", "dos\r\n");
  // Both line ends come back byte for byte, so neither writing nor reading may translate them.
  EXPECT_EQ(lee_fichero(t / "log"), "uno\r\ndos\r\n");
  EXPECT_EQ(utf8_de_ruta(ruta_de_utf8("carpeta/\xC3\xB1.txt")), "carpeta/\xC3\xB1.txt");
}

// Windows refuses to delete or rename over a read-only file; Linux does not care.
// Both give the Linux behaviour.
TEST(Ficheros, SoloLecturaSeReemplazaYSeBorra) {
  CarpetaTemporal t;
  prueba::escribe(t / "destino", "viejo");
  prueba::escribe(t / "borrar", "x");
  // Taking away every permission makes the file read-only on Windows. On Linux, deleting or
  // renaming depends on the folder's permissions and not on the file's.
  for (const char* n : {"destino", "borrar"}) fs::permissions(t / n, fs::perms::all, fs::perm_options::remove);
  prueba::escribe(t / "nuevo", "nuevo");
  reemplaza(t / "nuevo", t / "destino");
  EXPECT_EQ(prueba::lee(t / "destino"), "nuevo");
  EXPECT_TRUE(borra(t / "borrar"));
  std::vector<fs::path> quedan(fs::directory_iterator(t.ruta()), fs::directory_iterator());
  // One entry left means that nothing used on the way to the replacement stayed in the folder.
  ASSERT_EQ(quedan.size(), 1u);
  EXPECT_EQ(quedan[0].filename(), "destino");
}

// A hard link is the same file under another name: one identity, and the count
// of names; an open file tells its own, whatever its name is now.
TEST(Ficheros, IdentidadYNombresDeUnFichero) {
  CarpetaTemporal t;
  prueba::escribe(t / "a", "uno");
  const std::optional<Identidad> a = identidad(t / "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->enlaces, 1u);
  EXPECT_EQ(a->tam, 3);
  EXPECT_EQ(a->mtime_ns, atributos(t / "a").mtime_ns);
  fs::create_hard_link(t / "a", t / "b");
  const std::optional<Identidad> b = identidad(t / "b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->mismo_fichero(*a));
  EXPECT_EQ(b->enlaces, 2u);
  prueba::escribe(t / "c", "uno");
  EXPECT_FALSE(identidad(t / "c")->mismo_fichero(*a));
  EXPECT_FALSE(identidad(t / "no"));
  fs::create_directories(t / "carpeta");
  EXPECT_FALSE(identidad(t / "carpeta"));
  {
    Fichero f(t / "a", Fichero::Modo::leer_escribir);
    reemplaza(t / "c", t / "a");
    const Identidad abierto = f.identidad();
    EXPECT_TRUE(abierto.mismo_fichero(*b));
    EXPECT_FALSE(identidad(t / "a")->mismo_fichero(abierto));
    f.escribe_en(3, "!", 1);
    EXPECT_FALSE(f.identidad().sin_cambios(abierto));
  }
  EXPECT_EQ(prueba::lee(t / "b"), "uno!");
  EXPECT_EQ(identidad(t / "b")->enlaces, 1u);
}

// A move to a new name, of a file or a folder with what it holds, never replaces
// what stands there.
TEST(Ficheros, TrasladaSinReemplazar) {
  CarpetaTemporal t;
  prueba::escribe(t / "carpeta" / "dentro", "uno");
  prueba::escribe(t / "suelto", "dos");
  fs::create_directories(t / "lejos" / "aqui");
  EXPECT_TRUE(traslada(t / "carpeta", t / "lejos" / "aqui" / "carpeta"));
  EXPECT_TRUE(traslada(t / "suelto", t / "lejos" / "suelto"));
  EXPECT_EQ(prueba::lee(t / "lejos" / "aqui" / "carpeta" / "dentro"), "uno");
  EXPECT_EQ(prueba::lee(t / "lejos" / "suelto"), "dos");
  EXPECT_FALSE(fs::exists(t / "carpeta"));
  prueba::escribe(t / "otro", "tres");
  EXPECT_THROW(traslada(t / "otro", t / "lejos" / "suelto"), Error);
  EXPECT_EQ(prueba::lee(t / "lejos" / "suelto"), "dos");
  EXPECT_EQ(prueba::lee(t / "otro"), "tres");
  EXPECT_THROW(traslada(t / "no", t / "nada"), Error);
}

TEST(Ficheros, CreaCarpetasDesdeRutasRelativasConBarrasYPuntos) {
  CarpetaTemporal t;
  // Declared after t, so it is destroyed before the temporary folder is.
  prueba::EnCarpeta aqui(t.ruta());
  // The path has to come out as a/cñ/d, with ".." undone and the final slash ignored.
  crea_carpetas(ruta_de_utf8("a/b/../c\xC3\xB1/d/"));
  EXPECT_TRUE(fs::is_directory(t.ruta() / ruta_de_utf8("a/c\xC3\xB1/d")));
  crea_carpetas(ruta_de_utf8("a/c\xC3\xB1/d"));  // existing: fine
  crea_carpetas(t.ruta());                         // absolute, existing
  prueba::escribe(t / "fichero", "x");
  // A file already standing at the path, or above it, can't count as an existing folder.
  EXPECT_THROW(crea_carpetas("fichero"), Error);
  EXPECT_THROW(crea_carpetas("fichero/debajo"), Error);
}

TEST(Ficheros, EscrituraEnVariasPiezasYLongitudMasAllaDe4GiB) {
  CarpetaTemporal t;
  fs::path p = t / "pieza.part";
  // Five bytes over 3 MiB, so a write split into pieces of a round size ends with a short one.
  const std::string datos = prueba::bytes_azar(3 * 1048576 + 5, 7);
  {
    Fichero f(p, Fichero::Modo::crear);
    f.escribe_en(7, datos.data(), datos.size());
    EXPECT_EQ(f.tam(), static_cast<std::int64_t>(datos.size()) + 7);
  }
  {
    Fichero f(p, Fichero::Modo::leer_escribir);
    char c[4];
    ASSERT_EQ(f.lee(c, 4), 4u);
    // 5 GiB is 5368709120, above 4294967296; a length cut to 32 bits would come back as 1 GiB.
    constexpr std::int64_t k5GiB = 5LL << 30;
    f.fija_longitud(k5GiB);
    EXPECT_EQ(f.tam(), k5GiB);
    EXPECT_EQ(atributos(p).tam, k5GiB);
    f.fija_longitud(static_cast<std::int64_t>(datos.size()) + 7);
    // Reading goes on from where it was, whatever the length did meanwhile.
    ASSERT_EQ(f.lee(c, 4), 4u);
    // The first read took bytes 0 to 3, so this one takes 4 to 7: three zeros of the gap and the
    // first data byte, which was written at offset 7.
    EXPECT_EQ(std::string(c, 4), std::string(3, '\0') + datos[0]);
  }
  const std::string leido = lee_fichero(p);
  EXPECT_EQ(leido.substr(0, 7), std::string(7, '\0'));
  EXPECT_EQ(md5_hex(leido.substr(7)), md5_hex(datos));
}

TEST(Ficheros, AtributosSoloDeFicherosRegulares) {
  CarpetaTemporal t;
  prueba::escribe(t / "f", "12345");
  fs::create_directory(t / "carpeta");
  // A folder, a missing file and a file below a missing folder all give no value, and es_fichero
  // must agree each time.
  const std::pair<fs::path, std::optional<std::int64_t>> casos[] = {
      {t / "f", 5},
      {t / "carpeta", std::nullopt},
      {t / "no-existe", std::nullopt},
      {t / "no-existe" / "debajo", std::nullopt},
  };
  for (const auto& [p, tam] : casos) {
    auto a = atributos_fichero(p);
    EXPECT_EQ(a.has_value(), tam.has_value()) << p;
    EXPECT_EQ(es_fichero(p), tam.has_value()) << p;
    if (a && tam) {
      EXPECT_EQ(a->tam, *tam);
    }
  }
}

// The launcher's lock on an install folder: one holder at a time, in this process
// as in any other, and free again once its holder goes.
TEST(Ficheros, CerrojoDeUnSoloTitular) {
  CarpetaTemporal t;
  std::unique_ptr<Cerrojo> primero = Cerrojo::intenta(t / "cerrojo");
  ASSERT_NE(primero, nullptr);
  // The same process asks again here, so a lock that only shuts out other processes would not
  // pass.
  EXPECT_EQ(Cerrojo::intenta(t / "cerrojo"), nullptr);
  primero.reset();
  // The lock taken here is a temporary, released at the end of the statement.
  EXPECT_NE(Cerrojo::intenta(t / "cerrojo"), nullptr);
  EXPECT_TRUE(fs::exists(t / "cerrojo")) << "never deleted";
}

// A walk lists what is below a folder with its type, and removal takes a folder
// with everything in it; a file read whole has a cap.
TEST(Ficheros, RecorridoBorradoYLecturaConTope) {
  CarpetaTemporal t;
  prueba::escribe(t / "a" / "b" / "c.txt", "c");
  prueba::escribe(t / "a" / "d.txt", "d");
  fs::create_directories(t / "vacia");
  std::vector<std::pair<std::string, Tipo>> vistos;
  recorre_carpeta(t.ruta(), [&](std::string_view rel, Tipo tipo) { vistos.emplace_back(rel, tipo); });
  std::sort(vistos.begin(), vistos.end());
  EXPECT_EQ(vistos, (std::vector<std::pair<std::string, Tipo>>{{"a", Tipo::carpeta},
                                                               {"a/b", Tipo::carpeta},
                                                               {"a/b/c.txt", Tipo::fichero},
                                                               {"a/d.txt", Tipo::fichero},
                                                               {"vacia", Tipo::carpeta}}));
  EXPECT_EQ(tipo_de(t / "a"), Tipo::carpeta);
  EXPECT_EQ(tipo_de(t / "a" / "d.txt"), Tipo::fichero);
  EXPECT_EQ(tipo_de(t / "a" / "d.txt" / "x"), Tipo::nada);
  EXPECT_TRUE(borra_todo(t / "a"));
  EXPECT_FALSE(borra_todo(t / "a"));
  EXPECT_TRUE(borra_todo(t / "vacia"));
  EXPECT_EQ(tipo_de(t / "a"), Tipo::nada);

  prueba::escribe(t / "grande", std::string(3000, 'g'));
  EXPECT_EQ(lee_fichero(t / "grande", 3000).size(), 3000u);
  try {
    lee_fichero(t / "grande", 2999);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "no se pudo leer '" + utf8_de_ruta(t / "grande") + "': ocupa más de 2999 bytes");
  }
  EXPECT_THROW(lee_fichero(t.ruta()), Error) << "a folder is no file";
}

// Names compared as Windows compares them when case does not count.
TEST(Ficheros, MayusculaDeCadaLetraDeUnNombre) {
  // Accented Latin, Cyrillic and Greek letters change; a capital, a Chinese character and a digit
  // have nothing to change to and come back as they are.
  const std::pair<char32_t, char32_t> casos[] = {
      {U'\u00f1', U'\u00d1'}, {U'\u00e9', U'\u00c9'}, {U'\u0436', U'\u0416'}, {U'\u03c9', U'\u03a9'},
      {U'\u00d1', U'\u00d1'}, {U'\u4e2d', U'\u4e2d'}, {U'1', U'1'},
  };
  for (const auto& [letra, mayuscula] : casos) {
    EXPECT_EQ(static_cast<std::uint32_t>(mayuscula_de_nombre(letra)), static_cast<std::uint32_t>(mayuscula))
        << static_cast<std::uint32_t>(letra);
  }
}

// A pass over many files keeps the last folder open: moving between folders,
// back to one already left, and through a missing one must give what a lookup of
// each whole path gives.
TEST(Ficheros, AtributosBajoUnaCarpetaComoLosDeLaRutaEntera) {
  CarpetaTemporal t;
  prueba::escribe(t / "arriba", "1");
  prueba::escribe(t / "a" / "b" / "f", "22");
  prueba::escribe(t / "a" / "g", "333");
  prueba::escribe(t / ruta_de_utf8("\xC3\xB1") / ruta_de_utf8("\xC3\xBC.txt"), "4444");
  fs::create_directory(t / "a" / "carpeta");
  // The order is the test: a miss inside the open folder, a step up, a return to a/b, a folder
  // where a file is wanted, two lookups under the same missing folder, and then the root again.
  const char* rutas[] = {"arriba", "a/b/f", "a/b/falta", "a/g", "a/b/f", "a/carpeta", "no/hay/f",
                         "no/hay/g", "\xC3\xB1/\xC3\xBC.txt", "arriba", "a"};
  AtributosBajo bajo(t.ruta());
  for (const char* rel : rutas) {
    const std::optional<Atributos> esperado = atributos_fichero(t / ruta_de_utf8(rel));
    const std::optional<Atributos> visto = bajo.de(rel);
    // This must stop the test on a mismatch, because both values are dereferenced below.
    ASSERT_EQ(visto.has_value(), esperado.has_value()) << rel;
    if (visto) {
      EXPECT_EQ(visto->tam, esperado->tam) << rel;
      EXPECT_EQ(visto->mtime_ns, esperado->mtime_ns) << rel;
    }
  }
  EXPECT_EQ(bajo.de("a/g")->tam, 3);
  // A missing base folder makes each lookup come back empty; the constructor doesn't throw.
  EXPECT_FALSE(AtributosBajo(t / "no-existe").de("arriba").has_value());
}

TEST(Ficheros, RutaRealDeLoQueExisteYSiEstaDentro) {
  CarpetaTemporal t;
  prueba::escribe(t / "juego" / "Data" / "a.mpq", "x");
  prueba::escribe(t / "juego2" / "b", "x");
  const std::optional<fs::path> juego = ruta_real(t / "juego");
  const std::optional<fs::path> a = ruta_real(t / "juego" / "Data" / "." / ".." / "Data" / "a.mpq");
  ASSERT_TRUE(juego && a);
  EXPECT_EQ(a, ruta_real(t / "juego" / "Data" / "a.mpq"));
  {
    // Relative paths resolve against the current folder, which is changed for this block only.
    prueba::EnCarpeta aqui(t / "juego");
    EXPECT_EQ(ruta_real(fs::path("Data") / "a.mpq"), a);
  }
  EXPECT_EQ(ruta_real(t / "no-existe"), std::nullopt);
  EXPECT_EQ(ruta_real(t / "no-existe" / "debajo"), std::nullopt);
  EXPECT_EQ(ruta_real(t / "juego" / "Data" / "a.mpq" / "debajo"), std::nullopt);

  const std::pair<fs::path, bool> casos[] = {
      {t / "juego" / "Data" / "a.mpq", true},
      {t / "juego" / "Data", true},
      {t / "juego", false},         // the folder itself is not below it
      {t / "juego2" / "b", false},  // a sibling that merely begins with its name
      {t.ruta(), false},
  };
  for (const auto& [p, dentro] : casos) {
    std::optional<fs::path> real = ruta_real(p);
    ASSERT_TRUE(real) << p;
    // Both sides are real paths, so a temporary folder that is itself reached through a link
    // doesn't spoil the comparison.
    EXPECT_EQ(esta_dentro(*real, *juego), dentro) << p;
  }
}

TEST(Ficheros, ErroresEnUnaLineaConLaRutaYLaCausa) {
  CarpetaTemporal t;
  // A missing file, and a missing folder on the way (each system has its own code).
  const fs::path casos[] = {t.ruta() / ruta_de_utf8("no-est\xC3\xA1"), t.ruta() / "no-hay" / "f"};
  for (const fs::path& p : casos) {
    SCOPED_TRACE(utf8_de_ruta(p));
    try {
      Fichero f(p, Fichero::Modo::leer);
      ADD_FAILURE();
    } catch (const ErrorAcceso& e) {
      ADD_FAILURE() << "a missing file is not a refusal: " << e.what();
    } catch (const Error& e) {
      std::string m = e.what();
      // The system's own text, in parentheses after ours.
      const std::string inicio = "no se pudo abrir '" + utf8_de_ruta(p) + "': no existe (";
      EXPECT_EQ(m.rfind(inicio, 0), 0u) << m;
      EXPECT_GT(m.size(), inicio.size() + 1) << m;
      EXPECT_TRUE(m.ends_with(")")) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
}

}  // namespace
}  // namespace tvh
