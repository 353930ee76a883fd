#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/motor.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/md5.h"
#include "tests/engine/comprobar_fixture.h"

namespace tvh {
namespace {

using Comprobar = prueba::CarpetaYManifest;

TEST_F(Comprobar, DecideQueFaltaYEnQueOrden) {
  fichero("bueno", "contenido bueno");
  fichero("falta", "nunca escrito", false);
  fichero("corto", "un byte menos!");
  prueba::escribe(t / "corto", "un byte menos");
  fichero("distinto", "original");
  prueba::escribe(t / "distinto", "cambiado");
  fichero("sub/otro", "otro bueno");
  auto falta = motor()->comprobar(false);
  EXPECT_EQ(rutas(falta), (std::vector<std::string>{"falta", "corto", "distinto"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"distinto: distinto"}));
  // Every hashed file is in the cache now, the bad one with its real digest.
  EXPECT_EQ(cache_guardada().size(), 3u);
  EXPECT_EQ(cache_guardada().at("distinto").md5, md5_hex("cambiado"));
}

TEST_F(Comprobar, ConLaCacheAlDiaNoLeeNadaNiReescribeLaCache) {
  fichero("a", "aaa");
  fichero("b", "bbb");
  motor()->comprobar(false);
  // Drops the events of the first pass, so that the check below sees only those of the second.
  eventos();
  auto antes = atributos(t / ".tvh" / "hashes.json");
  std::string texto = prueba::lee(t / ".tvh" / "hashes.json");
  // Same size and time but other bytes: only a read of the content would notice.
  Atributos a = atributos(t / "a");
  prueba::escribe(t / "a", "zzz");
  // With the old time put back to the nanosecond, "zzz" looks exactly like the "aaa" that the
  // cache describes.
  prueba::fija_hora_ns(t / "a", a.mtime_ns);
  EXPECT_TRUE(motor()->comprobar(false).empty());
  EXPECT_TRUE(eventos().empty());
  // The time shows a rewrite even if the text written were identical, which comparing the text
  // alone would miss.
  EXPECT_EQ(atributos(t / ".tvh" / "hashes.json").mtime_ns, antes.mtime_ns);
  EXPECT_EQ(prueba::lee(t / ".tvh" / "hashes.json"), texto);
}

TEST_F(Comprobar, LaCacheQueConoceUnDigestViejoDevuelveSinLeer) {
  fichero("a", "version 1");
  motor()->comprobar(false);
  // Both texts have 9 bytes, so the size check passes and the verdict rests on the cached digest
  // of "version 1".
  m["files"][0]["md5"] = md5_hex("version 2");  // the manifest moved on, same size
  logs.clear();
  EXPECT_EQ(rutas(motor()->comprobar(false)), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(logs.empty()) << "answered by the cache, not hashed";
}

TEST_F(Comprobar, ReparacionRehashTodoIncluidosMutables) {
  fichero("a", "aaa");
  // fichero returns a reference into the manifest's array, so the flag is set in the same
  // statement, before another entry is added.
  fichero("WTF/Config.wtf", "SET a \"1\"")["mutable"] = true;
  fichero("WTF/otro.wtf", "SET b \"1\"")["mutable"] = true;
  fichero("WTF/falta.wtf", "x", false)["mutable"] = true;
  prueba::escribe(t / "WTF/Config.wtf", "SET a \"2\"");       // same size, other content
  prueba::escribe(t / "WTF/otro.wtf", "SET b \"1\" largo");   // other size
  // In a normal pass a mutable file only has to exist: the changed content and the changed size
  // are both accepted.
  EXPECT_EQ(rutas(motor()->comprobar(false)), (std::vector<std::string>{"WTF/falta.wtf"}));
  // Entries settled by a look at the disk come first, in manifest order; Config.wtf has the right
  // size and joins only after hashing, though it is listed before them.
  EXPECT_EQ(rutas(motor()->comprobar(true)),
            (std::vector<std::string>{"WTF/otro.wtf", "WTF/falta.wtf", "WTF/Config.wtf"}));
  // The repair hashed "a" again although the cache vouched for it.
  std::vector<std::string> distintos = logs;
  EXPECT_EQ(distintos, (std::vector<std::string>{"distinto: WTF/Config.wtf"}));
  auto eventos_reparacion = eventos();
  ASSERT_FALSE(eventos_reparacion.empty());
  // The total counts only bytes that need hashing: 3 of "a" and 9 of Config.wtf. The file of wrong
  // size and the missing one add nothing.
  EXPECT_EQ(std::get<ev::Verifica>(eventos_reparacion.back()).total, 3 + 9);  // a + Config.wtf hashed
}

TEST_F(Comprobar, UnEventoPorCada64MiB) {
  // The size is exactly one 64 MiB step, so the step and the end of the work coincide and must
  // give one event, not two. The digest can match no file, but the result of the pass is not
  // looked at here.
  m["files"].push_back(Json{{"path", "grande"}, {"size", 67108864}, {"md5", "x"}});
  {
    Fichero f(t / "grande", Fichero::Modo::crear);
    f.fija_longitud(67108864);
  }
  motor()->comprobar(false);
  auto recibidos = eventos();
  ASSERT_EQ(recibidos.size(), 1u);
  const auto* v = std::get_if<ev::Verifica>(&recibidos[0]);
  ASSERT_NE(v, nullptr) << nombre(recibidos[0]);
  EXPECT_EQ(v->hecho, 67108864);
  EXPECT_EQ(v->total, 67108864);
}

TEST_F(Comprobar, BorraObsoletosSinQuejarse) {
  fichero("a", "a");
  prueba::escribe(t / "viejo.dll", "x");
  fs::create_directories(t / "carpeta");
  // Only the first name may be deleted. The others are a missing file, a folder, a path that
  // leaves the install folder and a value that is not a string, and none may make the pass fail.
  m["borrar"] = Json::array({"viejo.dll", "no-existe", "carpeta", "../fuera", 7});
  prueba::escribe(t.ruta().parent_path() / "fuera", "no tocar");
  EXPECT_TRUE(motor()->comprobar(false).empty());
  EXPECT_FALSE(fs::exists(t / "viejo.dll"));
  EXPECT_TRUE(fs::is_directory(t / "carpeta"));
  EXPECT_TRUE(fs::exists(t.ruta().parent_path() / "fuera"));
  // This file lies beside the temporary folder, not in it, so it is removed by hand.
  fs::remove(t.ruta().parent_path() / "fuera");
}

TEST_F(Comprobar, BorrarNoTocaLoQueEstaEnLaListaDeArchivos) {
  fichero("Data/Patch.MPQ", "parche");
  // The literal is split because a hex escape takes every hex digit that follows, and the "A"
  // would become part of it.
  fichero("Interface/MONTA\xC3\x91" "A.blp", "sierra");
  prueba::escribe(t / "viejo.dll", "x");
  // The third name differs from the listed one in case, separator and a leading "./", the fourth
  // in the case of a letter beyond ASCII. The log quotes each name as `borrar` spells it.
  m["borrar"] = Json::array({"Data/Patch.MPQ", "viejo.dll", "./data\\patch.mpq", "interface/monta\xC3\xB1" "a.blp"});
  EXPECT_TRUE(motor()->comprobar(false).empty());
  EXPECT_EQ(prueba::lee(t / "Data/Patch.MPQ"), "parche");
  EXPECT_EQ(prueba::lee(t / ruta_de_utf8("Interface/MONTA\xC3\x91" "A.blp")), "sierra");
  EXPECT_FALSE(fs::exists(t / "viejo.dll"));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "no se borra 'Data/Patch.MPQ': está en la lista de archivos del manifest",
                      "no se borra './data\\patch.mpq': está en la lista de archivos del manifest",
                      "no se borra 'interface/monta\xC3\xB1" "a.blp': está en la lista de archivos del manifest"}));
}

// One file named twice would be written by two downloads at once and judged twice.
TEST_F(Comprobar, RutaRepetidaFallaLaPasadaNombrandoAmbas) {
  // The third pair mixes a backslash, a leading "./", a doubled slash and other case; all of them
  // must reduce to one path.
  const std::pair<const char*, const char*> casos[] = {
      {"Data/x.mpq", "Data/x.mpq"},
      {"data/x.mpq", "Data/X.MPQ"},
      {"Data\\x.mpq", "./data//X.Mpq"},
      // Letters beyond ASCII differ in case as Windows compares them, too.
      {"\xC3\x89.txt", "\xC3\xA9.txt"},
      {"Interface/MONTA\xC3\x91" "A.blp", "interface/monta\xC3\xB1" "a.BLP"},
  };
  for (const auto& [primera, segunda] : casos) {
    m = Json{{"files", Json::array()}};
    // This entry is valid, on disk and ahead of the clash: a pass that hashed as it went would
    // leave an event or a cache behind.
    fichero("antes", "se hashearía");
    fichero(primera, "uno");
    fichero("entre", "falta", false);
    // Added directly, since fichero would also write the file, and on a file system that ignores
    // case that would overwrite the first one.
    m["files"].push_back(Json{{"path", segunda}, {"size", 3}, {"md5", "x"}});
    fichero("despues", "nunca mirado");
    try {
      motor()->comprobar(false);
      // ADD_FAILURE lets the remaining pairs run, where FAIL would leave the test.
      ADD_FAILURE() << segunda;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("ruta repetida en el manifest: '") + segunda +
                                           "' (ya está como '" + primera + "')");
    }
    EXPECT_TRUE(eventos().empty());
    EXPECT_FALSE(fs::exists(t / ".tvh" / "hashes.json")) << "nothing hashed";
  }
}

// A path that is a file of the list and also a folder of another entry: one of
// them could never be installed. Judged before anything is hashed or deleted.
TEST_F(Comprobar, ArchivoYCarpetaALaVezFallaLaPasada) {
  // The file comes first in one case and its would-be child in the other. The message names the
  // file first either way, each path in its own spelling.
  const struct {
    const char* primera;
    const char* segunda;
    const char* error;
  } casos[] = {
      {"Data", "Data/x", "ruta en conflicto en el manifest: 'Data' es un archivo y 'Data/x' lo tiene por carpeta"},
      {"data/X/y.mpq", "DATA\\x", "ruta en conflicto en el manifest: 'DATA\\x' es un archivo y 'data/X/y.mpq' lo tiene por carpeta"},
  };
  for (const auto& c : casos) {
    m = Json{{"files", Json::array()}};
    fichero("antes", "se hashearía");
    // Neither entry is written to disk, where "Data" could not be a file and a folder at once.
    fichero(c.primera, "uno", false);
    fichero(c.segunda, "dos", false);
    prueba::escribe(t / "viejo", "x");
    m["borrar"] = Json::array({"viejo"});
    try {
      motor()->comprobar(false);
      ADD_FAILURE() << c.segunda;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_TRUE(eventos().empty());
    EXPECT_TRUE(fs::exists(t / "viejo"));
  }
}

// Two installers on one folder would rename each other's files away.
TEST_F(Comprobar, OtroInstaladorEnLaCarpetaParaLaPasadaYLaDescarga) {
  fichero("a", "aaa", false);
  prueba::escribe(t / "viejo", "x");
  m["borrar"] = Json::array({"viejo"});
  fs::create_directories(t / ".tvh");
  {
    // Holds the same lock file that the passes take, until the end of this block.
    std::unique_ptr<Cerrojo> otro = Cerrojo::intenta(t / ".tvh" / "cerrojo");
    ASSERT_NE(otro, nullptr);
    // Checking and downloading are separate ways in, and each must refuse by itself; entry 0 is
    // the missing "a".
    for (auto paso : {std::function<void(Motor&)>([](Motor& mo) { mo.comprobar(false); }),
                      std::function<void(Motor&)>([&](Motor& mo) { mo.descargar({0}); })}) {
      try {
        paso(*motor());
        ADD_FAILURE();
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "otro programa está instalando en esta carpeta");
      }
    }
    EXPECT_TRUE(fs::exists(t / "viejo"));
  }
  // With the lock released, the same pass goes through and now carries out the deletion it had
  // refused.
  EXPECT_EQ(rutas(motor()->comprobar(false)), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(fs::exists(t / "viejo"));
}

// Nothing else ever names the side files of a download of a file the manifest
// dropped, so those the launcher provably made go: noted when made, or a chunk
// state of its own and the `.part` it was written for. The player's files of the
// same shapes stay, and so do the side files of listed files (a resume waiting to
// happen).
TEST_F(Comprobar, BorraLosRestosDeDescargasDeArchivosQueYaNoEstan) {
  fichero("Data/sigue.mpq", "x", false);
  const std::string estado =
      Json{{"tam", 5}, {"trozo", 1048576}, {"md5", md5_hex("resto")}, {"buenos", Json::array()}}.dump();
  const std::vector<std::pair<const char*, std::string>> del_lanzador = {
      {"Data/viejo.mpq.part", "resto"},      {"Data/viejo.mpq.part.json", estado},
      {"Data/viejo.mpq.part.json.tmp", estado}, {"suelto.PART", "resto"},
      {"copia.bin.part.tmp", "resto"},       {"Data/otro.part.json", estado},
  };
  const std::vector<std::pair<const char*, std::string>> del_jugador = {
      {"Interface/AddOns/nuevo.zip.part", "a medias del navegador"},
      {"Mio/zonas.part.json", "{\"zonas\":[1,2]}"},
      {"Mio/viejo.part.json", "[0,1]"},
      {"Mio/viejo.part", "x"},
      // Beside a state of the launcher's, but not of the length it was written for.
      {"Data/otro.part", "y"},
      {"renombrado.part", "otro archivo con el nombre"},
      {"Data/sigue.mpq.part", "a medias"},
      {"Data/sigue.mpq.part.json", "[]"},
      {"Data/notas.txt", "del jugador"},
  };
  for (const auto& [rel, datos] : del_lanzador) prueba::escribe(t / rel, datos);
  prueba::escribe(t / "renombrado.part", "del lanzador");
  {
    RegistroPartes registro(t.ruta());
    for (const char* rel : {"suelto.PART", "copia.bin.part.tmp", "renombrado.part"}) registro.apunta(rel);
  }
  // The name noted now holds another file.
  for (const auto& [rel, datos] : del_jugador) prueba::escribe(t / (std::string(rel) + ".nuevo"), datos);
  for (const auto& [rel, datos] : del_jugador) fs::rename(t / (std::string(rel) + ".nuevo"), t / rel);
  EXPECT_EQ(rutas(motor()->comprobar(false)), (std::vector<std::string>{"Data/sigue.mpq"}));
  for (const auto& [rel, datos] : del_lanzador) EXPECT_FALSE(fs::exists(t / rel)) << rel;
  for (const auto& [rel, datos] : del_jugador) EXPECT_EQ(prueba::lee(t / rel), datos) << rel;
  EXPECT_TRUE(fs::exists(t / ".tvh" / "cerrojo"));
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.rfind("se borra '", 0) == 0; }),
            6);
  // The notes of what went, and of the name that holds another file, go too.
  EXPECT_FALSE(fs::exists(t / ".tvh" / "partes"));
}

// A `.tvh` that is no folder would keep the cache from ever being saved: the whole
// client hashed again at every start.
TEST_F(Comprobar, TvhQueNoEsCarpetaSeRehace) {
  fichero("a", "aaa");
  prueba::escribe(t / ".tvh", "un archivo");
  EXPECT_TRUE(motor()->comprobar(false).empty());
  EXPECT_TRUE(fs::is_regular_file(t / ".tvh" / "hashes.json"));
  EXPECT_EQ(logs, (std::vector<std::string>{"'.tvh' no era una carpeta: se quita y se crea la carpeta"}));
  EXPECT_EQ(cache_guardada().size(), 1u);
}

TEST_F(Comprobar, UnByteCeroEnBorrarNoBorraOtroFichero) {
  fichero("a", "a");
  prueba::escribe(t / "viejo.dll", "x");
  // The explicit length of 14 (9 + 1 + 4) keeps the zero byte and what follows. Read as a C
  // string, the name would end at "viejo.dll" and hit the real file.
  m["borrar"] = Json::array({std::string("viejo.dll\0.bak", 14)});
  EXPECT_TRUE(motor()->comprobar(false).empty());
  EXPECT_TRUE(fs::exists(t / "viejo.dll"));
}

TEST_F(Comprobar, PausaAlHashearNoGuardaNiBorra) {
  fichero("a", prueba::bytes_azar(9 * 1048576, 3));
  prueba::escribe(t / "viejo", "x");
  m["borrar"] = Json::array({"viejo"});
  auto mo = motor();
  // The pause is asked for before the pass starts, and comprobar must honour it rather than reset
  // it.
  mo->pausa();
  EXPECT_THROW(mo->comprobar(false), Pausado);
  EXPECT_TRUE(fs::exists(t / "viejo"));
  EXPECT_FALSE(fs::exists(t / ".tvh" / "hashes.json"));
}

TEST_F(Comprobar, VariosFicherosALaVezDanLoMismoQueUnoAUno) {
  for (int i = 0; i < 12; ++i) {
    const std::string rel = "Data/f" + std::to_string(i);
    fichero(rel, prueba::bytes_azar(static_cast<std::size_t>(i) * 700000 + 1, static_cast<unsigned>(i)));
    if (i % 4 == 1) {
      // Same size and time, other bytes: only hashing sees it.
      std::string otro = prueba::lee(t / rel);
      // Flipping one bit in the middle guarantees different content of the same length. This
      // happens to f1, f5 and f9.
      otro[otro.size() / 2] ^= 0x20;
      prueba::escribe(t / rel, otro);
    }
  }
  fichero("WTF/Config.wtf", "SET a \"2\"")["mutable"] = true;
  fichero("falta", "x", false);
  std::vector<std::string> esperado;
  for (int hilos : {1, 2, 4}) {
    // Without the cache every round starts cold and has to hash the same files again.
    fs::remove_all(t / ".tvh");
    eventos();
    logs.clear();
    servicios.hilos_verificacion = hilos;
    const std::vector<std::string> faltan = rutas(motor()->comprobar(true));
    if (hilos == 1) {
      esperado = faltan;
      // "falta" leads because it needs no hashing. The damaged files follow in manifest order,
      // whichever thread finishes first.
      EXPECT_EQ(esperado, (std::vector<std::string>{"falta", "Data/f1", "Data/f5", "Data/f9"}));
    }
    EXPECT_EQ(faltan, esperado) << hilos << " hilos";
    // One "distinto" line per damaged file. Their order is not checked, as several threads may
    // log.
    EXPECT_EQ(logs.size(), 3u) << hilos << " hilos";
    std::int64_t antes = -1;
    std::int64_t ultimo = 0;
    for (const Evento& e : eventos()) {
      const auto* v = std::get_if<ev::Verifica>(&e);
      ASSERT_NE(v, nullptr) << nombre(e);
      EXPECT_GE(v->hecho, antes) << hilos << " hilos: the count goes back";
      antes = v->hecho;
      ultimo = v->total;
    }
    EXPECT_GT(antes, 0);
    EXPECT_LE(antes, ultimo);
    // Every file hashed went into the cache: a warm check reads nothing, and finds
    // the damaged files in the manifest's order.
    servicios.hilos_verificacion = 0;
    // Now the cache answers for the damaged files during the first look, so "falta" takes its
    // manifest place at the end.
    EXPECT_EQ(rutas(motor()->comprobar(false)), (std::vector<std::string>{"Data/f1", "Data/f5", "Data/f9", "falta"}));
    EXPECT_TRUE(eventos().empty()) << hilos << " hilos";
  }
  // With no thread to be had, this thread hashes alone: the same outcome, said in the log.
  {
    prueba::SinHilosNuevos sin_hilos;
    // Where new threads cannot be prevented, hecho() is false and this part is skipped.
    if (sin_hilos.hecho()) {
      fs::remove_all(t / ".tvh");
      logs.clear();
      servicios.hilos_verificacion = 4;
      EXPECT_EQ(rutas(motor()->comprobar(true)), esperado);
      EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
        return l.rfind("comprobación con 1 de 4 hilos: recursos del sistema agotados", 0) == 0;
      }));
    }
  }
  // A pause stops every worker, and nothing is saved.
  fs::remove_all(t / ".tvh");
  servicios.hilos_verificacion = 4;
  auto mo = motor();
  mo->pausa();
  EXPECT_THROW(mo->comprobar(true), Pausado);
  EXPECT_FALSE(fs::exists(t / ".tvh" / "hashes.json"));
}

// A whole client's look at its entries is shared out in contiguous parts: the
// outcome, and the failure a malformed manifest gives, are those of one part.
TEST_F(Comprobar, MiradaEnVariasPartesDaLoMismoQueEnUna) {
  constexpr int kEntradas = 7000;
  for (int i = 0; i < kEntradas; ++i) {
    const std::string rel = "Data/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
    Json& e = fichero(rel, std::to_string(i), i % 97 != 5);
    if (i % 89 == 7) prueba::escribe(t / rel, "otro tamaño");
    if (i % 101 == 9) e["md5"] = md5_hex("otra cosa");
  }
  servicios.hilos_verificacion = 1;
  // The first pass hashes the files of wrong digest; then the cache knows them.
  motor()->comprobar(false);
  // The expected list comes from the second pass: in the first, files of wrong digest are found by
  // hashing and would come after the rest.
  const std::vector<std::string> esperado = rutas(motor()->comprobar(false));
  // 73 entries are left out, 79 get another size and 70 another digest, 222 in all. Entry 6504 is
  // in the first two groups (6504 % 97 = 5, 6504 % 89 = 7) and is reported once, which leaves 221.
  EXPECT_EQ(esperado.size(), 221u) << "missing, wrong size and wrong digest, each once";
  for (int hilos : {1, 2, 3}) {
    servicios.hilos_verificacion = hilos;
    EXPECT_EQ(rutas(motor()->comprobar(false)), esperado) << hilos << " hilos";
  }
  {
    // The shares no thread can be had for are looked at by the calling thread.
    prueba::SinHilosNuevos sin_hilos;
    servicios.hilos_verificacion = 3;
    if (sin_hilos.hecho()) {
      EXPECT_EQ(rutas(motor()->comprobar(false)), esperado);
    }
  }

  auto error_con = [&](int hilos) {
    servicios.hilos_verificacion = hilos;
    try {
      motor()->comprobar(false);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    // Returned when the pass does not throw, so that a missing error shows up as a plain text
    // mismatch.
    return std::string("sin error");
  };
  // Each case spoils the manifest in place, so it starts again from this copy.
  const Json limpio = m;
  struct Caso {
    const char* que;
    std::function<void(Json&)> estropea;
    std::string error;
  };
  // Three equal shares of 7000 entries begin at 0, 2333 and 4666. The error must be that of the
  // earliest bad entry, whichever share meets its own first.
  const Caso casos[] = {
      {"a repeated path before an unsafe one, in a later part",
       [](Json& f) {
         f[6000]["path"] = "../fuera";
         // Repeats entry 1, which lies in another share, so the clash shows only when the shares
         // are compared. It wins over the unsafe path because 3000 comes before 6000.
         f[3000]["path"] = "DATA/d0/F1";
       },
       "ruta repetida en el manifest: 'DATA/d0/F1' (ya está como 'Data/d0/f1')"},
      {"a malformed size before a repeated path",
       [](Json& f) {
         f[6500]["path"] = "Data/d0/f2";
         f[2000]["size"] = "dos";
       },
       "valor no valido para 'size' en el manifest: \"dos\""},
      {"one entry both repeated and of malformed size",
       [](Json& f) {
         // Within a single entry the repeated path is reported ahead of the bad size.
         f[4000]["path"] = "Data/d0/f3";
         f[4000]["size"] = "tres";
       },
       "ruta repetida en el manifest: 'Data/d0/f3' (ya está como 'Data/d0/f3')"},
      {"an unsafe path at the first entry of a part",
       [](Json& f) { f[kEntradas / 3]["path"] = "Data/con.txt"; },
       "ruta no valida en el manifest: 'Data/con.txt'"},
  };
  for (const Caso& c : casos) {
    m = limpio;
    c.estropea(m["files"]);
    for (int hilos : {1, 3}) EXPECT_EQ(error_con(hilos), c.error) << c.que << ", " << hilos << " hilos";
  }
}

TEST_F(Comprobar, RutaInseguraFallaAntesDeHashear) {
  fichero("a", "a");
  // Added directly to the manifest, because fichero would write "../x" outside the temporary
  // folder.
  m["files"].push_back(Json{{"path", "../x"}, {"size", 1}, {"md5", "x"}});
  try {
    motor()->comprobar(false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "ruta no valida en el manifest: '../x'");
  }
  EXPECT_TRUE(eventos().empty());
  EXPECT_FALSE(fs::exists(t / ".tvh" / "hashes.json"));
}

}  // namespace
}  // namespace tvh
