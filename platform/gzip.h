// A gzip body (RFC 1952), as servers send a document with Content-Encoding: gzip.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tvh {

// The bytes `datos` holds (several members follow one another). Throws Error
// "datos comprimidos no válidos (...)" on damaged or cut data, and "respuesta
// demasiado grande (...)" once the result would pass `maximo`: a few compressed
// megabytes must never decide how much memory the launcher takes.
std::string descomprime_gzip(std::string_view datos, std::size_t maximo);

}  // namespace tvh
