#include "platform/md5.h"
#include "platform/md5_par.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tvh {
namespace {

// RFC 1321 test suite: every MD5 backend runs the same table.
TEST(Md5, VectoresRfc1321) {
  const std::pair<std::string, const char*> casos[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [texto, esperado] : casos) {
    EXPECT_EQ(md5_hex(texto), esperado) << texto;
    // Fed in uneven pieces the digest is the same.
    Md5 m;
    for (std::size_t i = 0; i < texto.size(); i += 3) {
      m.actualiza(texto.data() + i, std::min<std::size_t>(3, texto.size() - i));
    }
    EXPECT_EQ(m.hex(), esperado) << texto;
    Md5Valor v;
    for (std::size_t i = 0; i < texto.size(); i += 5) {
      v.actualiza(texto.data() + i, std::min<std::size_t>(5, texto.size() - i));
    }
    EXPECT_EQ(v.hex(), esperado) << texto;
    EXPECT_EQ(v.hex(), esperado) << "the digest leaves the computation as it was";
  }
}

// Two chains over the same bytes from any starting points (a chunk's digest begins
// where the file's is already under way) give what each would alone, whatever the
// pieces; a copy goes on apart from its original.
TEST(Md5, DosCadenasALaVezComoCadaUnaSola) {
  std::mt19937 azar(29);
  std::string datos(300000, '\0');
  for (char& c : datos) c = static_cast<char>(azar());
  for (std::size_t previo : {0u, 1u, 63u, 64u, 65u, 1000u}) {
    Md5Valor fichero, trozo;
    Md5 solo_fichero, solo_trozo;
    fichero.actualiza(datos.data(), previo);
    solo_fichero.actualiza(datos.data(), previo);
    Md5Valor bifurcado;
    for (std::size_t i = previo; i < datos.size();) {
      const std::size_t n = std::min<std::size_t>(azar() % 9000, datos.size() - i);
      actualiza_par(fichero, trozo, datos.data() + i, n);
      solo_fichero.actualiza(datos.data() + i, n);
      solo_trozo.actualiza(datos.data() + i, n);
      i += n;
      if (i > 150000 && bifurcado.vistos() == 0) bifurcado = fichero;
    }
    EXPECT_EQ(fichero.hex(), solo_fichero.hex()) << previo;
    EXPECT_EQ(trozo.hex(), solo_trozo.hex()) << previo;
    EXPECT_EQ(fichero.vistos(), datos.size());
    EXPECT_NE(bifurcado.hex(), fichero.hex());
  }
}

// Two computations at once keep their own state; a long input fed in pieces that
// straddle MD5's 64-byte blocks gives the known digest.
TEST(Md5, DosCalculosALaVezEnPiezas) {
  const std::string millon(1000000, 'a');
  Md5 a, b;
  for (std::size_t i = 0, pieza = 1; i < millon.size(); i += pieza, pieza = pieza * 2 + 1) {
    std::size_t n = std::min(pieza, millon.size() - i);
    a.actualiza(millon.data() + i, n);
    b.actualiza("abc", i == 0 ? 3 : 0);
  }
  EXPECT_EQ(a.hex(), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(b.hex(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex(millon), "7707d6ae4e027c70eea2a935c2296f21");
}

// FIPS 180-2 examples, the same table for every backend.
TEST(Sha256, VectoresFips180) {
  const std::pair<std::string, const char*> casos[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [texto, esperado] : casos) {
    EXPECT_EQ(sha256_hex(texto), esperado) << texto.substr(0, 60);
    EXPECT_EQ(sha256(texto).size(), 32u);
  }
}

}  // namespace
}  // namespace tvh
