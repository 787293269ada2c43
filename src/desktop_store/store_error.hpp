// The store's error form: one message string, no code and no kind.
#pragma once

#include <expected>
#include <string>

namespace velmora::store {

struct StoreError {
  std::string message;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_fail(std::string message) {
  return std::unexpected(StoreError{std::move(message)});
}

}  // namespace velmora::store
