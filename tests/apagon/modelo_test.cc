// The persistence rules the explorer builds crash states from, on a few steps.
#include <gtest/gtest.h>

#include "tests/apagon/modelo.h"

namespace tvh::prueba::apagon {
namespace {

using T = Paso::Tipo;

// A fresh file written (two blocks, extending it), renamed in, its folder
// committed, then committed itself.
std::vector<Paso> pasos() {
  return {
      Paso{.tipo = T::crea, .ruta = "a", .inodo = 7, .mtime_ns = 1},
      Paso{.tipo = T::escribe, .ruta = "a", .inodo = 7, .desde = 0, .datos = std::string(8192, 'x'), .mtime_ns = 2},
      Paso{.tipo = T::renombra, .ruta = "a", .destino = "b"},
      Paso{.tipo = T::confirma_carpeta, .ruta = ""},
      Paso{.tipo = T::confirma, .inodo = 7},
  };
}

TEST(Modelo, UnaEscrituraQueAlargaPerdidaDejaUnArchivoCortoEnExt4YCerosEnNtfs) {
  struct Caso {
    Sistema s;
    std::set<std::size_t> escritos, rasgados;
    std::string esperado;
  };
  const Caso casos[] = {
      {Sistema::ext4, {}, {}, ""},
      {Sistema::ntfs, {}, {}, std::string(8192, '\0')},
      {Sistema::ext4, {}, {1}, std::string(4096, 'x')},
      {Sistema::ntfs, {}, {1}, std::string(4096, 'x') + std::string(4096, '\0')},
      {Sistema::ext4, {1}, {}, std::string(8192, 'x')},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(nombre(c.s)) + " " + std::to_string(c.rasgados.size()));
    const Arbol a = aplica(Arbol{}, pasos(), c.s, Corte{3, 3, c.escritos, c.rasgados});
    ASSERT_NE(a.fichero("b"), nullptr);
    EXPECT_EQ(a.fichero("b")->bytes, c.esperado);
    EXPECT_EQ(a.fichero("a"), nullptr);
  }
}

TEST(Modelo, LoQueCadaConfirmacionFuerza) {
  // Folder committed: ext4 keeps the rename (and all before it), NTFS nothing.
  EXPECT_EQ(forzado(pasos(), Sistema::ext4, 4).prefijo, 3u);
  EXPECT_EQ(forzado(pasos(), Sistema::ntfs, 4).prefijo, 0u);
  EXPECT_TRUE(forzado(pasos(), Sistema::ext4, 4).escritos.empty());
  // File committed: its data, and the metadata up to its last change of length.
  for (Sistema s : {Sistema::ext4, Sistema::ntfs}) {
    const Forzado f = forzado(pasos(), s, 5);
    EXPECT_EQ(f.escritos, (std::set<std::size_t>{1}));
    EXPECT_GE(f.prefijo, 2u);
  }
}

TEST(Modelo, SinElMetadatoDeLaEscrituraExt4NoTraeSusDatos) {
  // The data of an extending write comes with its length, after its journal entry.
  const Arbol a = aplica(Arbol{}, pasos(), Sistema::ext4, Corte{3, 1, {1}, {}});
  ASSERT_NE(a.fichero("a"), nullptr);
  EXPECT_EQ(a.fichero("a")->bytes, "");
  EXPECT_EQ(a.fichero("a")->mtime_ns, 1);
}

TEST(Modelo, LosCortesIncluyenElDeUnaMuerteYElMinimo) {
  const std::vector<Corte> c = cortes(pasos(), Sistema::ntfs, 1);
  std::set<std::string> arboles;
  for (const Corte& x : c) arboles.insert(aplica(Arbol{}, pasos(), Sistema::ntfs, x).huella());
  // Nothing; "a" empty; "a" zeros; "a" written; "b" zeros; "b" written; "b" torn...
  EXPECT_GE(arboles.size(), 6u);
  EXPECT_EQ(arboles.count(Arbol{}.huella()), 1u);
}

}  // namespace
}  // namespace tvh::prueba::apagon
