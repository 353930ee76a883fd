// Fixed program settings, read by every subsystem. None changes at run time; the
// few values an operator or player may override come from the command line or the
// settings file, as each reader states.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tvh {

inline constexpr std::string_view APP_NOMBRE = "TORVENHOLD";
inline constexpr std::string_view APP_VERSION = "1.1.2";
inline constexpr std::string_view USER_AGENT = "TORVENHOLD-Launcher/1.1.2";

// --- Operator's values. PLACEHOLDERS: replace them before publishing a build. ---
// Game-server host (a DNS name) used when neither the command line, the settings
// file nor the manifest names one.
inline constexpr std::string_view SERVER_HOST = "logon.torvenhold.example";
// Built-in manifest addresses, tried in order: HTTPS on the operator's download
// host, path /manifest.json.
inline constexpr std::array<std::string_view, 1> MANIFEST_URLS = {
    "https://descargas.torvenhold.example/manifest.json"};
// The connector maker's two legal pages (paths fixed, host the operator's).
inline constexpr std::string_view BURRALIS_EULA = "https://burralis.example/legal/eula";
inline constexpr std::string_view BURRALIS_ANTICHEAT = "https://burralis.example/legal/anti-cheating";
// --- End of the operator's values. ---

// Public keys that sign the manifest (ECDSA P-256, PEM "PUBLIC KEY" blocks pasted
// whole, one after another; two while a key is being replaced). With any, a
// manifest is taken only with a signature by one of them (manifest.json.sig) and
// never older than one already taken; empty, manifests are taken unsigned. A file
// given to CMake (-DTVH_CLAVES_MANIFEST=claves.pem) takes the place of this text.
// Only the build sets them: no file or setting a player could change does.
inline constexpr std::string_view CLAVES_MANIFEST = "";

inline constexpr int BNET_PORT = 1119;
inline constexpr std::int64_t TROZO_DEFECTO = 67108864;  // 64 MiB
inline constexpr int HILOS = 4;
inline constexpr int PUERTO_CANDADO = 51574;

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> CONFIG_WTF_DEFECTO = {{
    {"textLocale", "esES"},
    {"audioLocale", "esES"},
    {"GamePadEnable", "0"},
}};
inline constexpr std::string_view BURRALIS_EXE = "Burralis Game Launcher.exe";
inline constexpr std::array<std::string_view, 3> BURRALIS_CLAVES = {
    "LicenseAgreement", "LauncherConnectionAgreement", "GameCdnAgreement"};

inline constexpr std::string_view ORO = "#d9b45a";
inline constexpr std::string_view ORO_CLARO = "#f3d98b";
inline constexpr std::string_view ORO_OSCURO = "#7a5a1e";
inline constexpr std::string_view TEXTO = "#e9e1cf";
inline constexpr std::string_view GRIS = "#8d8778";
inline constexpr std::string_view FONDO = "#0b090d";
inline constexpr std::string_view ROJO = "#d0604a";
inline constexpr std::string_view VERDE = "#7bc47f";
inline constexpr std::string_view LETRA = "Palatino Linotype";

}  // namespace tvh
