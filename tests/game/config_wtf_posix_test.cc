// Config.wtf where POSIX shows links and special files freely: nothing is read or
// written through a link, and the file is never left more readable than before.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/config_wtf.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

// Uses lstat so a link standing in for the file is reported itself, not its target. The mask drops
// the type bits, leaving a value to compare with 0600. A failed lstat is only noted, and the
// zeroed struct then gives 0.
mode_t modo(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// `t` has to stay the first member: `retail` and `fuera` are built from it, and members are
// initialised in declaration order.
struct Escena {
  CarpetaTemporal t;
  fs::path retail = t / "juego" / "_retail_";
  fs::path fuera = t / "fuera";
  std::vector<std::string> log;

  Escena() {
    fs::create_directories(retail);
    fs::create_directories(fuera);
  }
  void escribe_config() {
    escribe_config_wtf(retail, "logon.x", Json::object(), [this](const std::string& l) { log.push_back(l); });
  }
  bool registra(const std::string& trozo) const {
    for (const std::string& l : log)
      if (l.find(trozo) != std::string::npos) return true;
    return false;
  }
};

TEST(ConfigWtfPosix, UnEnlaceEnConfigWtfNoSeLeeNiSeEscribe) {
  Escena e;
  escribe(e.fuera / "privado", "SET secreto \"clave\"\n");
  ::chmod((e.fuera / "privado").c_str(), 0600);
  // WTF is a real folder here, so only the last component of the path is a link.
  fs::create_directories(e.retail / "WTF");
  fs::create_symlink(e.fuera / "privado", e.retail / "WTF" / "Config.wtf");
  e.escribe_config();
  const fs::path config = e.retail / "WTF" / "Config.wtf";
  EXPECT_EQ(tipo_de(config), Tipo::fichero);
  EXPECT_EQ(lee(config).find("secreto"), std::string::npos) << "what the link named is not read";
  EXPECT_NE(lee(config).find("SET portal \"logon.x\""), std::string::npos);
  // A write through the link would put the portal line in this file.
  EXPECT_EQ(lee(e.fuera / "privado"), "SET secreto \"clave\"\n");
  EXPECT_EQ(modo(e.fuera / "privado"), 0600u);
  EXPECT_TRUE(e.registra("es un enlace")) << "logged";
}

TEST(ConfigWtfPosix, UnEnlaceEnWtfSeCambiaPorUnaCarpeta) {
  Escena e;
  fs::create_directories(e.fuera / "otra");
  escribe(e.fuera / "otra" / "Config.wtf", "SET ajeno \"1\"\n");
  // One level up from the previous test: Config.wtf seen through this link is a regular file, so
  // looking at the last component alone would not notice.
  fs::create_directory_symlink(e.fuera / "otra", e.retail / "WTF");
  e.escribe_config();
  EXPECT_EQ(tipo_de(e.retail / "WTF"), Tipo::carpeta);
  EXPECT_EQ(tipo_de(e.retail / "WTF" / "Config.wtf"), Tipo::fichero);
  EXPECT_EQ(lee(e.fuera / "otra" / "Config.wtf"), "SET ajeno \"1\"\n") << "the other folder is untouched";
  EXPECT_FALSE(fs::exists(e.fuera / "otra" / "Config.tmp"));
  EXPECT_TRUE(e.registra("es un enlace"));
}

TEST(ConfigWtfPosix, UnaTuberiaNoBloqueaYSeCambiaPorUnFichero) {
  // Opening a FIFO to read blocks until someone opens it to write, so code that simply opened it
  // would hang here, not fail.
  for (const char* donde : {"WTF/Config.wtf", "WTF"}) {
    SCOPED_TRACE(donde);
    Escena e;
    fs::create_directories(e.retail / "WTF");
    // mkfifo fails on a name already taken. The first case needs WTF as the pipe's parent, the
    // second needs that name free.
    if (std::string(donde) == "WTF") fs::remove(e.retail / "WTF");
    ASSERT_EQ(::mkfifo((e.retail / donde).c_str(), 0600), 0);
    e.escribe_config();
    EXPECT_EQ(tipo_de(e.retail / "WTF" / "Config.wtf"), Tipo::fichero);
    EXPECT_TRUE(e.registra("es un archivo especial"));
  }
}

TEST(ConfigWtfPosix, NuncaMasLegibleQueElQueReemplaza) {
  // With 0400 even the owner has no write permission, yet the settings must be updated and the
  // mode come back as 0400, neither wider nor narrower.
  for (mode_t m : {0600u, 0640u, 0644u, 0400u}) {
    SCOPED_TRACE(m);
    Escena e;
    const fs::path config = e.retail / "WTF" / "Config.wtf";
    escribe(config, "SET gxWindow \"1\"\n");
    ::chmod(config.c_str(), m);
    e.escribe_config();
    EXPECT_EQ(modo(config), m);
    EXPECT_NE(lee(config).find("SET gxWindow \"1\""), std::string::npos);
  }
}

TEST(ConfigWtfPosix, UnaCarpetaEnConfigWtfSeQuedaYSeDice) {
  Escena e;
  fs::create_directories(e.retail / "WTF" / "Config.wtf");
  escribe(e.retail / "WTF" / "Config.wtf" / "mio.txt", "mio");
  try {
    e.escribe_config();
    // ADD_FAILURE lets the test go on to check mio.txt below, where FAIL would return at once.
    ADD_FAILURE() << "a folder is not replaced";
  } catch (const Error& err) {
    EXPECT_NE(std::string(err.what()).find("es una carpeta"), std::string::npos) << err.what();
  }
  EXPECT_EQ(lee(e.retail / "WTF" / "Config.wtf" / "mio.txt"), "mio");
}

}  // namespace
}  // namespace tvh::prueba
