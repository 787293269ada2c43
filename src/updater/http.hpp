// HTTPS GET over libcurl: the whole body collected in memory, chunk by chunk.
#pragma once

#include <chrono>
#include <cstddef>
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
  // Connecting, TLS handshake included, must finish within this time.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A transfer is abandoned once nothing has arrived for this long (counted from the
  // request's start, then from each arrival, headers included): a server that never
  // answers, or stops half-way. Checked about once a second.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  // A transfer that averages fewer bytes a second than `low_speed_limit` over
  // `low_speed_time` is abandoned too, so that a trickle cannot hold the step for ever.
  // There is no deadline for the whole transfer: a slow but real download finishes.
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time = std::chrono::seconds(60);
};

// Memory reserved ahead from a "Content-Length" header at most; beyond it the body
// grows with what actually arrives.
inline constexpr std::size_t kMaxBodyReserve = std::size_t{8} << 20;

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, or the standard one
  std::vector<std::uint8_t> body;
};

// Called after each chunk: the chunk's length and the Content-Length, when given as a
// plain decimal number.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// Sends a GET with `headers` ("name: value") to an http or https address written out
// in full (another is refused before anything is sent). Any status is a response; a
// transport failure (connection, name, TLS, timeout, too slow, a body cut short) is an
// error with curl's text, and so is a body longer than `max_body` bytes, refused when
// the headers announce one. No exception passes through libcurl: one thrown while
// storing the body or by `on_chunk` ends the transfer with an error. Blocks the caller.
platform::Result<HttpResponse> http_get(const std::string& url, const std::vector<std::string>& headers,
                                        const HttpOptions& options, std::uint64_t max_body,
                                        const ChunkCallback& on_chunk = {});

}  // namespace velmora::updater
