// A failing disk, injected through the file layer with the system's own codes: a
// read error makes a file damaged (fetched again into a fresh file, logged, told
// once to the window), a write or commit error fails the file with its cause and
// records nothing.
#include <gtest/gtest.h>

#include "platform/error.h"
#include "tests/engine/descarga_fixture.h"
#include "tests/soporte/disco_falla.h"

namespace tvh::prueba {
namespace {

class Disco : public TiendaPrueba {
 protected:
  std::vector<std::string> errores_de_lectura() {
    std::vector<std::string> r;
    for (const Evento& e : cola.toma_todos()) {
      if (const auto* l = std::get_if<ev::ErrorLectura>(&e)) r.push_back(l->ruta);
    }
    return r;
  }
  bool en_el_log(const std::string& texto) {
    for (const std::string& l : lineas_log()) {
      if (l.find(texto) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(Disco, UnErrorDeLecturaAlComprobarDaElArchivoPorDanadoYLaPasadaSigue) {
  const std::string a = bytes_azar(2 * kTrozo + 77, 1), b = bytes_azar(5000, 2), c = bytes_azar(3000, 3);
  publica("Data/a.bin", a, true);
  publica("b.txt", b, false);
  publica("c.txt", c, false);
  escribe(juego / "Data/a.bin", a);
  escribe(juego / "b.txt", b);
  escribe(juego / "c.txt", c);
  std::vector<std::uint32_t> faltan;
  {
    DiscoQueFalla disco;
    disco.falla(OpFichero::lee, juego / "Data/a.bin", codigos_disco().lectura, -1, kTrozo, kTrozo + 1);
    disco.falla(OpFichero::lee, juego / "b.txt", codigos_disco().lectura_otra);
    faltan = motor()->comprobar(true);
    EXPECT_GE(disco.fallidas(), 2);
  }
  EXPECT_EQ(faltan, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(errores_de_lectura(), (std::vector<std::string>{"Data/a.bin", "b.txt"}));
  EXPECT_TRUE(en_el_log("Data/a.bin: el disco devolvió un error de lectura"));
  EXPECT_TRUE(en_el_log("error de entrada/salida del disco"));
}

TEST_F(Disco, UnErrorDeLecturaAlRepararBajaElArchivoEnteroEnUnoNuevo) {
  const std::string datos = bytes_azar(3 * kTrozo, 4);
  Json& e = publica("Data/a.bin", datos, true);
  std::string danado = datos;
  danado[kTrozo + 5] = static_cast<char>(danado[kTrozo + 5] ^ 1);
  escribe(juego / "Data/a.bin", danado);
  {
    // The old file is re-proven as `.part`; its last chunk cannot be read.
    DiscoQueFalla disco;
    disco.falla(OpFichero::lee, juego / "Data/a.bin.part", codigos_disco().lectura, 1, 2 * kTrozo, 3 * kTrozo);
    std::unique_ptr<Motor> m = motor();
    m->descargar({indice(e)});
    EXPECT_EQ(disco.fallidas(), 1);
    EXPECT_EQ(m->avance().hechos, static_cast<std::int64_t>(datos.size()));
  }
  EXPECT_EQ(lee(juego / "Data/a.bin"), datos);
  // The damaged chunk, then the whole file afresh: nothing of the old one kept.
  const std::string t = std::to_string(kTrozo);
  EXPECT_EQ(rangos("Data/a.bin"),
            (std::vector<std::string>{"bytes=" + t + "-" + std::to_string(2 * kTrozo - 1),
                                      "bytes=0-" + std::to_string(kTrozo - 1),
                                      "bytes=" + t + "-" + std::to_string(2 * kTrozo - 1),
                                      "bytes=" + std::to_string(2 * kTrozo) + "-" + std::to_string(3 * kTrozo - 1)}));
  EXPECT_EQ(errores_de_lectura(), (std::vector<std::string>{"Data/a.bin"}));
  EXPECT_TRUE(en_el_log("Data/a.bin: el disco devolvió un error de lectura"));
  EXPECT_FALSE(fs::exists(juego / "Data/a.bin.part"));
}

// A write or a commit the disk refuses, for a whole file and a chunked one: the
// file fails at once naming the cause, nothing is renamed in or recorded.
TEST_F(Disco, UnErrorDeEscrituraODeConfirmacionFallaElArchivoConSuCausa) {
  struct Caso {
    const char* rel;
    bool por_trozos;
    OpFichero op;
  };
  const Caso casos[] = {
      {"entero_escribe.bin", false, OpFichero::escribe},
      {"entero_confirma.bin", false, OpFichero::confirma},
      {"trozos_escribe.bin", true, OpFichero::escribe},
      {"trozos_confirma.bin", true, OpFichero::confirma},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.rel);
    manifest["files"] = Json::array();
    Json& e = publica(c.rel, bytes_azar(2 * kTrozo + 10, 5), c.por_trozos);
    std::unique_ptr<Motor> m = motor();
    std::string error;
    {
      DiscoQueFalla disco;
      disco.falla(c.op, juego / (std::string(c.rel) + ".part"), codigos_disco().escritura);
      error = error_de([&] { m->descargar({indice(e)}); });
    }
    EXPECT_NE(error.find(std::string("no se pudo descargar ") + c.rel + " ("), std::string::npos) << error;
    EXPECT_NE(error.find("error de entrada/salida del disco"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(juego / c.rel));
    EXPECT_EQ(cache_guardada().count(c.rel), 0u);
    // Not tried again: the disk would refuse again.
    EXPECT_EQ(servidor.peticiones_de(c.rel).size(), 1u);
  }
}

// The commit of the whole file after its chunks' own: refused, the file is not
// renamed in nor vouched for, and the next run, on a sound disk, finishes it.
TEST_F(Disco, LaUltimaConfirmacionRechazadaNoDaElArchivoPorBueno) {
  const std::string datos = bytes_azar(2 * kTrozo + 10, 6);
  Json& e = publica("Data/a.bin", datos, true);
  {
    std::unique_ptr<Motor> m = motor();
    DiscoQueFalla disco;
    // One commit per chunk (three) go through; the fourth is the file's last.
    disco.falla_tras(OpFichero::confirma, juego / "Data/a.bin.part", codigos_disco().escritura, 3);
    const std::string error = error_de([&] { m->descargar({indice(e)}); });
    EXPECT_EQ(disco.fallidas(), 1);
    EXPECT_NE(error.find("no se pudo descargar Data/a.bin ("), std::string::npos) << error;
    EXPECT_NE(error.find("error de entrada/salida del disco"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(juego / "Data/a.bin"));
    EXPECT_EQ(cache_guardada().count("Data/a.bin"), 0u);
  }
  std::unique_ptr<Motor> m = motor();
  m->descargar({indice(e)});
  EXPECT_EQ(lee(juego / "Data/a.bin"), datos);
  EXPECT_EQ(cache_guardada().count("Data/a.bin"), 1u);
}

}  // namespace
}  // namespace tvh::prueba
