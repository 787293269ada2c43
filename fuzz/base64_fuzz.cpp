// Decoding what the encoder wrote gives the input back; every rejection is one of the
// decoder's four messages; an accepted text re-encodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base64.hpp"

namespace {

bool is_known_message(const std::string& m) {
  auto starts = [&](std::string_view p) { return m.compare(0, p.size(), p) == 0; };
  return starts("Invalid symbol ") || starts("Invalid input length: ") || m == "Invalid padding" ||
         starts("Invalid last symbol ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::platform;
  const std::span<const std::uint8_t> bytes(data, size);
  auto round = base64_decode(base64_encode(bytes));
  if (!round || *round != std::vector<std::uint8_t>(data, data + size)) std::abort();

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base64_decode(text);
  if (decoded) {
    if (base64_encode(*decoded) != text) std::abort();
  } else if (!is_known_message(decoded.error().message)) {
    std::abort();
  }
  return 0;
}
