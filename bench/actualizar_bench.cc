// The launcher's recurring work, measured from outside with the real programs
// (tvh-publica, tvh-instala) and the operator's nginx (docs/servers/origin.conf),
// so that another build's programs can be measured the same way:
//
//  1. An update: three files of --mib MiB (64 MiB chunks) published with
//     tvh-publica, installed, then changed (1 MiB overwritten in the middle of the
//     first, 1 MiB appended to the second, 1 MiB inserted near the start of the
//     third), published again with --anterior and installed over: the body bytes
//     nginx sent for the update, maps included, against the 3 MiB that changed.
//  2. A fresh install of a client of --total-mb MB holding one file of
//     --grande-mb MB: tvh-instala against `aria2c -j4 -x1` (the same files from
//     the same nginx, no check), best of --repeticiones, interleaved; and the
//     processor time of each against `md5sum` over the same bytes.
//  3. A repair of that client with one byte changed in the large file, and
//     tvh-publica of it, as processor time against `md5sum`.
//
//   bench_actualizar [--carpeta DIR] [--mib 160] [--total-mb 1200] [--grande-mb 900]
//                    [--repeticiones 3]
//   TVH_BENCH_INSTALA / TVH_BENCH_PUBLICA: another build's programs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/comun.h"
#include "platform/ficheros.h"
#include "engine/motor.h"
#include "platform/md5.h"
#include "tests/soporte/servidores_reales.h"

namespace b = tvh::bench;
using b::corre;
using b::Proceso;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Binary unit for the sizes and edits of the update; the sizes of the fresh install are decimal,
// multiplied by 1000000 further down.
constexpr std::int64_t kMiB = 1048576;

// A variable that is set but empty counts as unset, so `VAR= bench_actualizar` still measures the
// default program.
std::string programa(const char* variable, const char* defecto) {
  const char* v = std::getenv(variable);
  return v != nullptr && *v != '\0' ? v : defecto;
}

// The files of the client exactly as its manifest says.
void verifica(const fs::path& manifest, const fs::path& juego) {
  const Json m = Json::parse(tvh::lee_fichero(manifest, std::size_t{64} << 20));
  // Walks the manifest, not the folder: a file in `juego` that the manifest does not list goes
  // unnoticed. The first mismatch throws, which ends the whole benchmark with status 1 instead of
  // printing figures for a bad install.
  for (const Json& e : m["files"]) {
    const fs::path p = juego / e["path"].get<std::string>();
    if (tvh::md5_fichero(p) != e["md5"].get<std::string>()) throw std::runtime_error("mal instalado: " + p.string());
  }
}

// Pseudo-random filler, written eight bytes at a time; the last n % 8 bytes stay zero (n = 13
// gives 8 random bytes and 5 zeros). Each call advances `azar`, so the order of the calls decides
// what every file holds.
std::string parte(b::Azar& azar, std::int64_t n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    const std::uint64_t v = azar.siguiente();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// Body bytes served since the previous call: reading the accesses also forgets them, so two calls
// around a step measure just that step. Map bytes count in the total as well as in `*de_mapas`,
// which is added to and not reset, so the caller starts it at zero.
std::int64_t cuerpos(tvh::prueba::Nginx& nginx, std::int64_t* de_mapas = nullptr) {
  std::int64_t n = 0;
  for (const auto& a : nginx.accesos()) {
    n += a.bytes;
    if (de_mapas != nullptr && a.ruta.find(".mapas/") != std::string::npos) *de_mapas += a.bytes;
  }
  nginx.olvida_accesos();
  return n;
}

// Adds up file lengths, not the disk blocks they take; folders and other entries that are not
// regular files add nothing.
std::int64_t bytes_de(const fs::path& carpeta) {
  std::int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
    if (e.is_regular_file()) n += static_cast<std::int64_t>(e.file_size());
  }
  return n;
}

// md5sum over every file of `carpeta`: the processor time of one MD5 pass.
double cpu_md5sum(const fs::path& carpeta, const fs::path& salida) {
  // One process gets every path as an argument, so md5sum's start-up is paid once and not per
  // file. The command line grows with the number of files.
  std::vector<std::string> args = {"md5sum"};
  for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
    if (e.is_regular_file()) args.push_back(e.path().string());
  }
  return corre(args, salida).cpu;
}

}  // namespace

int main(int argc, char** argv) {
  b::Argumentos args(argc, argv);
  const std::int64_t mib = args.entero("mib", 160);
  const std::int64_t total_mb = args.entero("total-mb", 1200);
  const std::int64_t grande_mb = args.entero("grande-mb", 900);
  const int repeticiones = static_cast<int>(args.entero("repeticiones", 3));
  args.termina("bench_actualizar [--carpeta DIR] [--mib 160] [--total-mb 1200] [--grande-mb 900] [--repeticiones 3]");
  const std::string instala = programa("TVH_BENCH_INSTALA", TVH_INSTALA);
  const std::string publica = programa("TVH_BENCH_PUBLICA", TVH_PUBLICA);
  try {
    b::CarpetaBench carpeta(args.carpeta(), "actualizar");
    const fs::path www = carpeta / "www", cliente = www / "cliente", salida = carpeta / "salida.txt";
    const fs::path manifest = www / "manifest.json";
    fs::create_directories(cliente);
    const fs::path docs = fs::path(TVH_FUENTES) / "docs" / "servers";
    // Declared after `carpeta` and therefore destroyed before it, also when an exception leaves
    // the block. Its root is `www`, so the manifest and the client's files come from one server,
    // and the relative base URL "cliente/" matches the folder beside the manifest.
    tvh::prueba::Nginx nginx(carpeta / "nginx", [&](int puerto) {
      return tvh::prueba::rellena_plantilla(docs / "origin.conf", {{"LISTEN", "127.0.0.1:" + std::to_string(puerto)},
                                                                   {"SERVER_NAME", "descargas.prueba"},
                                                                   {"ROOT", www.string()}});
    });
    std::cout << "tvh-instala: " << instala << "\ntvh-publica: " << publica << "\nMB = 10^6 bytes" << std::endl;
    // Every publication writes the same manifest path, so whoever needs the earlier manifest has
    // to copy it first.
    auto publica_en = [&](const std::vector<std::string>& mas) {
      std::vector<std::string> a = {publica, "--carpeta", cliente.string(), "--salida", manifest.string(),
                                    "--base-url", "cliente/", "--version", "x"};
      a.insert(a.end(), mas.begin(), mas.end());
      return corre(a, salida);
    };
    // Installs into whatever `juego` already holds: an absent folder makes it a fresh install, a
    // folder with the previous version makes it an update.
    auto instala_en = [&](const fs::path& juego, bool reparar = false) {
      std::vector<std::string> a = {instala, "--manifest", nginx.url("manifest.json"), "--dir", juego.string(),
                                    "--log", (carpeta / "instala.log").string()};
      if (reparar) a.push_back("--reparar");
      return corre(a, salida);
    };

    // 1. The update.
    {
      // A fixed seed gives the same files on each run, so figures from two builds' programs refer
      // to the same bytes.
      b::Azar azar(29);
      // With the default 160 this is 167772160 bytes, two and a half chunks of 64 MiB.
      const std::int64_t tam = mib * kMiB;
      const std::string nombres[] = {"Data/edicion.pak", "Data/anadido.pak", "Data/insercion.pak"};
      std::vector<std::string> v1;
      // The contents stay in memory (480 MiB by default) because the changed versions are built
      // from them below.
      for (const std::string& n : nombres) {
        v1.push_back(parte(azar, tam));
        tvh::crea_carpetas((cliente / n).parent_path());
        tvh::escribe_fichero(cliente / n, v1.back());
      }
      publica_en({});
      const fs::path juego = carpeta / "juego";
      instala_en(juego);
      verifica(manifest, juego);
      const std::int64_t primera = cuerpos(nginx);
      // Has to come before the second publication, which overwrites the manifest that --anterior
      // needs.
      fs::copy_file(manifest, carpeta / "v1.json");

      const std::string mega = parte(azar, kMiB), mas = parte(azar, kMiB), dentro = parte(azar, kMiB);
      std::string a = v1[0];
      // Same length in and out, so no other byte moves: by default the edit covers 80 to 81 MiB,
      // inside the second chunk.
      a.replace(static_cast<std::size_t>(tam / 2), static_cast<std::size_t>(kMiB), mega);
      const std::string bb = v1[1] + mas;
      std::string c = v1[2];
      // Everything after offset 3158073 moves 1 MiB further on, so from there the old bytes are no
      // longer found at their old positions. The offset must lie within the file or `insert`
      // throws, so --mib has to be at least 4.
      c.insert(static_cast<std::size_t>(3 * kMiB + 12345), dentro);
      tvh::escribe_fichero(cliente / nombres[0], a);
      tvh::escribe_fichero(cliente / nombres[1], bb);
      tvh::escribe_fichero(cliente / nombres[2], c);
      publica_en({"--anterior", (carpeta / "v1.json").string()});
      std::int64_t de_mapas = 0;
      // The result is dropped on purpose: the call empties the access record, so the next count
      // holds the update alone.
      cuerpos(nginx);
      const Proceso p = instala_en(juego);
      const std::int64_t actualizacion = cuerpos(nginx, &de_mapas);
      verifica(manifest, juego);
      // The maps folder may be absent, and then counts as zero; walking a folder that does not
      // exist would throw.
      const std::int64_t mapas = fs::exists(www / "manifest.json.mapas") ? bytes_de(www / "manifest.json.mapas") : 0;
      const std::int64_t cliente_bytes = bytes_de(cliente);
      std::cout << "actualización de 3 x " << mib << " MiB (edición, añadido e inserción de 1 MiB cada una):\n"
                << "  primera instalación: " << b::mib(primera) << " de cuerpos\n"
                << "  actualización: " << b::mib(actualizacion) << " de cuerpos (mapas " << b::mib(de_mapas)
                << "), " << b::con_decimales(p.segundos, 2) << " s, CPU " << b::con_decimales(p.cpu, 2) << " s\n"
                << "  mapas publicados: " << mapas << " bytes = "
                << b::con_decimales(100.0 * static_cast<double>(mapas) / static_cast<double>(cliente_bytes), 4)
                << " % del cliente" << std::endl;
      // The limit of 8/3 over 3 MiB changed allows 8 MiB of bodies in all, maps and manifest
      // included.
      b::linea_ratio("bytes de la actualización/MiB cambiados", static_cast<double>(actualizacion) / (3.0 * kMiB),
                     "<=", 8.0 / 3.0);
      // The next part needs an empty client and no installed game: leftovers would turn its fresh
      // install into an update and add to the client's size.
      fs::remove_all(juego);
      fs::remove_all(cliente);
      fs::remove_all(www / "manifest.json.mapas");
      fs::create_directories(cliente);
    }

    // 2. A fresh install against aria2c.
    b::Azar azar(30);
    const std::int64_t grande = grande_mb * 1000000, resto = (total_mb - grande_mb) * 1000000;
    tvh::crea_carpetas(cliente / "Data");
    tvh::escribe_fichero(cliente / "Data" / "grande.pak", parte(azar, grande));
    std::int64_t puesto = 0;
    // The last file is cut to what remains, so the sizes add up to exactly `resto`; the + 1 keeps
    // each small file from being empty, so the loop always advances. By default two files of 100
    // MB leave 100 MB for small ones. When the large file already reaches the total, nothing is
    // added.
    for (int i = 0; puesto < resto; ++i) {
      // Two mid-sized chunked files, then small ones up to the total.
      const std::int64_t n = i < 2 ? std::min<std::int64_t>(100000000, resto - puesto)
                                   : std::min<std::int64_t>(static_cast<std::int64_t>(azar.menor_que(2000000)) + 1, resto - puesto);
      // Fifty files to a folder: number 120 becomes Data/p2/f120.dat.
      const fs::path p = cliente / ("Data/p" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".dat");
      tvh::crea_carpetas(p.parent_path());
      tvh::escribe_fichero(p, parte(azar, n));
      puesto += n;
    }
    const double bytes = static_cast<double>(bytes_de(cliente));
    const Proceso pub = publica_en({});
    const double md5 = cpu_md5sum(cliente, salida);
    const Json m = Json::parse(tvh::lee_fichero(manifest, std::size_t{64} << 20));
    {
      // The inner block closes the list, and so flushes it, before aria2c reads it. Each URL is
      // followed by an indented option line, whose path is relative to the folder given with -d.
      std::ofstream lista(carpeta / "aria2.txt");
      for (const Json& e : m["files"]) {
        lista << nginx.url("cliente/" + e["path"].get<std::string>()) << "\n  out=" << e["path"].get<std::string>() << "\n";
      }
    }
    std::cout << "cliente: " << m["files"].size() << " ficheros, " << b::con_decimales(bytes / 1e6, 0)
              << " MB (uno de " << grande_mb << " MB); md5sum: CPU " << b::con_decimales(md5, 2) << " s" << std::endl;
    b::informa_carga("al empezar");
    std::vector<Proceso> nuestras, suyas;
    for (int r = 0; r < repeticiones; ++r) {
      // Each program starts without its destination folder, removed after every run. The sync
      // before each one writes out what the previous step left pending, so that this disk work
      // does not fall into the next timing.
      const fs::path juego = carpeta / "juego", de_aria = carpeta / "aria2";
      ::sync();
      nuestras.push_back(instala_en(juego));
      // One check is enough to show that the install is right, and it runs after the process has
      // been timed.
      if (r == 0) verifica(manifest, juego);
      fs::remove_all(juego);
      ::sync();
      suyas.push_back(corre({"aria2c", "--quiet", "-j", "4", "-x", "1", "--file-allocation=none",
                             "--allow-overwrite=true", "--auto-file-renaming=false", "--console-log-level=error",
                             "-d", de_aria.string(), "-i", (carpeta / "aria2.txt").string()},
                            salida));
      fs::remove_all(de_aria);
      std::cout << "  corrida " << r + 1 << ": tvh-instala " << b::con_decimales(nuestras.back().segundos, 2)
                << " s (CPU " << b::con_decimales(nuestras.back().cpu, 2) << "), aria2c "
                << b::con_decimales(suyas.back().segundos, 2) << " s (CPU " << b::con_decimales(suyas.back().cpu, 2)
                << ")" << std::endl;
    }
    b::informa_carga("al acabar");
    // Picks the run with the shortest elapsed time and reports that run's processor time, which
    // need not be the lowest of all. It needs at least one run, since it dereferences the minimum.
    auto mejor = [](const std::vector<Proceso>& v) {
      return *std::min_element(v.begin(), v.end(), [](const Proceso& x, const Proceso& y) { return x.segundos < y.segundos; });
    };
    const Proceso n = mejor(nuestras), a = mejor(suyas);
    // Subtracting aria2c's processor time takes away roughly the cost of downloading and writing;
    // what is left is expressed in MD5 passes. With 5 s against 2 s and an md5sum of 2.5 s, it
    // prints 1.20.
    std::cout << "instalación nueva: tvh-instala " << b::con_decimales(n.segundos, 2) << " s, CPU "
              << b::con_decimales(n.cpu / (bytes / 1e9), 2) << " s/GB; aria2c -j4 -x1 " << b::con_decimales(a.segundos, 2)
              << " s, CPU " << b::con_decimales(a.cpu / (bytes / 1e9), 2) << " s/GB; md5sum "
              << b::con_decimales(md5 / (bytes / 1e9), 2) << " s/GB\n"
              << "  pasadas de MD5 (CPU de tvh-instala menos la de aria2c, entre la de md5sum): "
              << b::con_decimales((n.cpu - a.cpu) / md5, 2) << std::endl;
    b::linea_ratio("tvh-instala/aria2c (tiempo)", n.segundos / a.segundos, "<=", 1.0);

    // 3. A repair and a publication, as processor time.
    const fs::path juego = carpeta / "juego";
    // The timed installs were deleted, so the repair needs a complete one to start from.
    instala_en(juego);
    {
      tvh::Fichero f(juego / "Data" / "grande.pak", tvh::Fichero::Modo::leer_escribir);
      char c = 0;
      f.lee_en(grande / 3, &c, 1);
      // XOR with a nonzero value always changes the byte, whatever it was, and the file keeps its
      // size.
      c = static_cast<char>(c ^ 0x5a);
      f.escribe_en(grande / 3, &c, 1);
      f.cierra();
    }
    // Discards the bodies of the timed installs, of aria2c and of the install just made, so that
    // `bajado` counts only the repair.
    cuerpos(nginx);
    const Proceso rep = instala_en(juego, true);
    const std::int64_t bajado = cuerpos(nginx);
    verifica(manifest, juego);
    std::cout << "reparación de un byte en el fichero grande: " << b::con_decimales(rep.segundos, 2) << " s, "
              << b::mib(bajado) << " de cuerpos; CPU " << b::con_decimales(rep.cpu, 2) << " s = "
              << b::con_decimales(rep.cpu / md5, 2) << " pasadas de md5sum\n"
              << "tvh-publica del cliente: " << b::con_decimales(pub.segundos, 2) << " s, CPU "
              << b::con_decimales(pub.cpu, 2) << " s = " << b::con_decimales(pub.cpu / md5, 2)
              << " pasadas de md5sum" << std::endl;
    // One pass of MD5 plus a fifth: if md5sum took 2.0 s, the repair may use 2.4 s of processor
    // time.
    b::linea_ratio("CPU reparación/md5sum", rep.cpu / md5, "<=", 1.2);
    b::linea_ratio("CPU tvh-publica/md5sum", pub.cpu / md5, "<=", 1.2);
  } catch (const std::exception& e) {
    std::cerr << "bench_actualizar: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
