// HTTPS GET over libcurl: the whole body collected in memory, chunk by chunk.
#pragma once

#include <array>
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
  // A transfer is abandoned too once the bytes that arrived (headers included) in the
  // last `low_speed_time` number fewer than `low_speed_limit` a second on average:
  // fewer than 60 KiB in any 60 s, judged from `low_speed_time` after the request's
  // start, however the bytes are spaced. So neither a trickle nor rare bursts hold the
  // step for ever. There is no deadline for the whole transfer: a slow but real
  // download finishes.
  long low_speed_limit = 1024;
  std::chrono::milliseconds low_speed_time = std::chrono::seconds(60);
  // Host names answered with these addresses instead of a lookup, as
  // "name:port:address"; set only by tests.
  std::vector<std::string> resolve;
};

// Memory reserved ahead from a "Content-Length" header at most; beyond it the body
// grows with what actually arrives.
inline constexpr std::size_t kMaxBodyReserve = std::size_t{8} << 20;

// The bytes that arrived over the last `window`, counted in sixtieths of it: the sum
// covers the last sixty whole slices and the current one, so it never spans less than
// the window and at most a sixtieth more. The slow-transfer rule of http_get.
class ArrivalWindow {
 public:
  using Clock = std::chrono::steady_clock;
  ArrivalWindow(Clock::time_point start, Clock::duration window);

  void add(Clock::time_point now, std::uint64_t bytes);
  // True once a whole window has passed since the start and it holds fewer than `least`.
  bool below(Clock::time_point now, std::uint64_t least);

 private:
  static constexpr long kSlices = 60;
  void advance(Clock::time_point now);

  Clock::time_point start_;
  Clock::duration window_, slice_;
  std::array<std::uint64_t, kSlices + 1> counts_{};
  std::uint64_t current_ = 0;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, or the standard one
  std::vector<std::uint8_t> body;
};

// Called after each chunk: the chunk's length and the Content-Length, when given as a
// plain decimal number.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// Sends a GET with `headers` ("name: value") for an http or https address (another, or
// one that is not a URL, is refused before anything is sent). What is requested is the
// address as the URL Standard serialises it, without its fragment, with an
// international host name converted by domain to ASCII: never the text as given, and
// never converted by libcurl after the locale. Any status is a response; a transport
// failure (connection, name, TLS, timeout, too slow, a body cut short) is an error
// that names its cause, and so is a body longer than `max_body` bytes, refused when the
// headers announce one. No exception passes through libcurl: one thrown while storing
// the body or by `on_chunk` ends the transfer with an error. Blocks the caller.
platform::Result<HttpResponse> http_get(const std::string& url, const std::vector<std::string>& headers,
                                        const HttpOptions& options, std::uint64_t max_body,
                                        const ChunkCallback& on_chunk = {});

}  // namespace velmora::updater
