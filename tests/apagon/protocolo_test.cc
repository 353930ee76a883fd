// The explorer over protocols of a few lines: one that records a file without
// committing it first must be reported, the same with the commit must not.
#include <gtest/gtest.h>

#include "platform/ficheros.h"
#include "platform/md5.h"
#include "tests/apagon/explorador.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba::apagon {
namespace {

// The file goes in by rename, then a record vouching for its digest.
void protocolo(const fs::path& dir, const std::string& datos, bool confirma) {
  {
    Fichero f(dir / "fichero.part", Fichero::Modo::crear);
    f.escribe_en(0, datos.data(), datos.size());
    if (confirma) f.confirma();
    f.cierra();
  }
  reemplaza(dir / "fichero.part", dir / "fichero");
  escribe_atomico(dir / "registro", dir / "registro.tmp", md5_hex(datos), confirma);
}

// The record, when it can be read as one, names the bytes the file has.
std::string juzga(const Arbol& a) {
  const Inodo* registro = a.fichero("registro");
  if (registro == nullptr || registro->bytes.size() != 32 || registro->bytes.find('\0') != std::string::npos) return {};
  const Inodo* f = a.fichero("fichero");
  if (f == nullptr) return "el registro nombra un fichero que no está";
  if (md5_hex(f->bytes) != registro->bytes) return "el registro da por buenos bytes que el fichero no tiene";
  return {};
}

Informe explora_protocolo(bool confirma) {
  CarpetaTemporal t;
  const fs::path raiz = t / "raiz";
  fs::create_directories(raiz);
  Grabadora g(raiz);
  protocolo(raiz, bytes_azar(20000, 7), confirma);
  EXPECT_EQ(g.termina(), "");
  return explora(g, raiz, juzga, 33, {Sistema::ext4, Sistema::ntfs});
}

TEST(Protocolo, SinConfirmarElRegistroDaPorBuenoLoQueElApagonSeLlevo) {
  const Informe inf = explora_protocolo(false);
  std::cout << inf.resumen("protocolo roto") << "\n";
  for (const std::string& f : inf.fallos) std::cout << "  " << f << "\n";
  EXPECT_FALSE(inf.fallos.empty());
  bool ext4 = false, ntfs = false;
  for (const std::string& f : inf.fallos) {
    ext4 = ext4 || f.rfind("ext4", 0) == 0;
    ntfs = ntfs || f.rfind("NTFS", 0) == 0;
  }
  EXPECT_TRUE(ext4);
  EXPECT_TRUE(ntfs);
}

TEST(Protocolo, ConfirmadoAntesDelRenombradoNingunEstadoFalla) {
  const Informe inf = explora_protocolo(true);
  std::cout << inf.resumen("protocolo confirmado") << "\n";
  for (const std::string& f : inf.fallos) ADD_FAILURE() << f;
  EXPECT_GT(inf.estados, 5u);
}

}  // namespace
}  // namespace tvh::prueba::apagon
