// Where there is no registry, a JSON file keeps the same keys and values:
// {"Software\\Burralis\\Launcher": {"LicenseAgreement": "1", ...}}.
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/json.h"
#include "platform/registro.h"

namespace tvh {

namespace {

// Each call reads the whole file again, so changes made by another process show up; m_ serialises
// calls on this object only.
class RegistroFichero : public Registro {
 public:
  explicit RegistroFichero(fs::path ruta) : ruta_(std::move(ruta)) {}

  std::optional<std::string> lee(const std::string& clave, const std::string& nombre) override {
    std::lock_guard<std::mutex> g(m_);
    nlohmann::json j = carga();
    auto k = j.find(clave);
    if (k == j.end() || !k->is_object()) return std::nullopt;
    auto v = k->find(nombre);
    if (v == k->end()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
    return std::nullopt;
  }

  void escribe(const std::string& clave, const std::string& nombre, const std::string& valor) override {
    // Held from reading to writing: otherwise two threads could both load the old file, and the
    // second would drop the first one's value.
    std::lock_guard<std::mutex> g(m_);
    nlohmann::json j = carga();
    // operator[] adds a missing key as null. Null or any other non-object is replaced, as indexing
    // a string or number by name would throw.
    if (!j[clave].is_object()) j[clave] = nlohmann::json::object();
    j[clave][nombre] = valor;
    fs::path tmp = ruta_;
    tmp += ".tmp";
    escribe_atomico(ruta_, tmp, j.dump(1));
  }

 private:
  // Call with m_ held. A malformed or too deeply nested file, or one whose top level is not an
  // object, gives an empty object, so lee finds nothing.
  nlohmann::json carga() {
    try {
      nlohmann::json j = lee_json<nlohmann::json>(lee_fichero(ruta_));
      if (j.is_object()) return j;
    } catch (...) {
    }
    return nlohmann::json::object();
  }

  fs::path ruta_;
  std::mutex m_;
};

}  // namespace

std::unique_ptr<Registro> registro_usuario(const std::filesystem::path& carpeta) {
  return std::make_unique<RegistroFichero>(carpeta / "registro.json");
}

}  // namespace tvh
