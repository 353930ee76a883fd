// Fetching the manifest at start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "comun/eventos.h"
#include "platform/http.h"

namespace tvh {

// Where to look, in order: the command line's address, else the settings' own,
// else the built-in list.
std::vector<std::string> urls_manifest(const std::optional<std::string>& de_la_orden, const std::string& de_ajustes);

// Tries each address in turn and posts "manifest" (the manifest, its address) for
// the first that gives a file list, else "manifest_error" (why). Runs on a worker.
void busca_manifest(ClienteHttp& http, const std::vector<std::string>& urls, ColaEventos& ev);

}  // namespace tvh
