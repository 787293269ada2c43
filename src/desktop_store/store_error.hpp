// The store's error form: one message string, no code and no kind.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"

namespace velmora::store {

struct StoreError {
  std::string message;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_fail(std::string message) {
  return std::unexpected(StoreError{std::move(message)});
}

// A lower layer's failure (database, file system, base64), its message unchanged.
inline std::unexpected<StoreError> store_fail(const platform::Error& e) { return store_fail(e.message); }

template <class T>
StoreResult<T> store_result(platform::Result<T> r) {
  if (!r) return store_fail(r.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace velmora::store
