// Everything the controller reaches outside the process, behind one object that
// tests replace piece by piece.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/consola.h"
#include "platform/http.h"
#include "platform/registro.h"
#include "platform/reloj.h"
#include "platform/servicios.h"

namespace tvh {

namespace fs = std::filesystem;

// Threads: the methods are called from the GUI thread and from workers; the
// system implementation is thread-safe.
class Entorno {
 public:
  // `suelta_candado` frees the single-instance lock, which the entry point holds;
  // `retoma_candado` takes it again.
  explicit Entorno(std::function<void()> suelta_candado = {}, std::function<void()> retoma_candado = {});
  virtual ~Entorno();

  // The program's own command-line arguments after its name (for the banner and
  // the restart after a self-update).
  virtual std::vector<std::string> argumentos();
  virtual std::optional<fs::path> exe_propio();
  virtual fs::path carpeta_config();
  virtual fs::path recurso(const std::string& rel);
  // Free bytes of the volume of `p`; none when it cannot be read.
  virtual std::optional<std::int64_t> espacio_libre(const fs::path& p);
  virtual fs::path carpeta_personal();
  // Why nothing can be written in `carpeta`; none when it can (prueba_escritura).
  virtual std::optional<std::string> prueba_escritura(const fs::path& carpeta);
  virtual bool conecta_tcp(const std::string& host, int puerto, double segundos);
  // Desktop and Start-menu shortcuts to `exe` (platform/accesos.h).
  virtual void crea_accesos_directos(const fs::path& exe, const std::string& nombre, const std::string& descripcion);
  virtual void lanza_separado(const fs::path& programa, const std::vector<std::string>& argumentos,
                              const fs::path& carpeta);
  // Started and watched: the new build after a self-update.
  virtual std::unique_ptr<Proceso> lanza_vigilado(const fs::path& programa, const std::vector<std::string>& argumentos,
                                                  const fs::path& carpeta);
  virtual void suelta_candado();
  virtual void retoma_candado();
  // Whether some process listens on the single-instance lock's port.
  virtual bool candado_tomado();
  // Keeps the computer awake while a job runs; called with true and then false by
  // the job's own thread (ManteniendoDespierto).
  virtual void despierto(bool si);
  // Ends the process with `codigo` at once.
  virtual void termina(int codigo);
  virtual ClienteHttp& http();
  virtual Reloj& reloj();
  // A number in [0, 1) for back-off jitter (any thread).
  virtual double azar();
  // --- Game start ---
  virtual Registro& registro();
  virtual std::unique_ptr<Proceso> inicia_consola(const OrdenConsola& orden);
  virtual bool wow_abierto();
  virtual std::map<std::string, std::string> entorno_propio();

 private:
  std::function<void()> suelta_candado_;
  std::function<void()> retoma_candado_;
  std::unique_ptr<ClienteHttp> http_;
  std::mutex m_;
  std::unique_ptr<Registro> registro_;
};

// The computer stays awake for the life of this object, on the thread that made it.
class ManteniendoDespierto {
 public:
  explicit ManteniendoDespierto(Entorno& e) : e_(e) { e_.despierto(true); }
  ~ManteniendoDespierto() { e_.despierto(false); }
  ManteniendoDespierto(const ManteniendoDespierto&) = delete;
  ManteniendoDespierto& operator=(const ManteniendoDespierto&) = delete;

 private:
  Entorno& e_;
};

}  // namespace tvh
