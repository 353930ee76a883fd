// Compression of what the operator tools publish beside the manifest.
#pragma once

#include <string>
#include <string_view>

namespace tvh {

// `datos` as a gzip member (RFC 1952) at the best compression, for servers that
// send a precompressed copy to clients that accept one (nginx's gzip_static).
// The header carries no time and no system, so the same input gives the same
// bytes on every platform and every run, whatever `hilos` (how many threads
// compress its megabytes at once). Throws Error when zlib fails (memory).
std::string gzip(std::string_view datos, unsigned hilos = 1);

}  // namespace tvh
