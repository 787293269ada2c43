// HTTPS GET over libcurl: the whole body collected in memory, chunk by chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace velmora::updater {

struct HttpOptions {
  // A CA bundle to trust instead of the system's; set only by tests. Verification of
  // the peer and its host name always stays on.
  std::optional<std::string> ca_file;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, or the standard one
  std::vector<std::uint8_t> body;
};

// Called after each chunk: the chunk's length and the Content-Length, when given as a
// plain decimal number.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// Sends a GET with `headers` ("name: value"). Any status is a response; a transport
// failure (connection, name, TLS) is an error with curl's text. Blocks the caller.
platform::Result<HttpResponse> http_get(const std::string& url, const std::vector<std::string>& headers,
                                        const HttpOptions& options, const ChunkCallback& on_chunk = {});

}  // namespace velmora::updater
