// The error form of the platform layer: one message text, passed on unchanged by the
// layers above.
#pragma once

#include <expected>
#include <string>

namespace velmora::platform {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace velmora::platform
