// The application's managed state: at most one value per type, found by the type.
// The registry's lock is held only for a look-up or an insertion.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velmora::framework {

class ManagedState {
 public:
  // Registers `value` unless a value of type T is registered already; then keeps the
  // old one, drops the new and returns false.
  template <class T>
  bool manage(std::unique_ptr<T> value) {
    std::shared_ptr<T> shared(std::move(value));
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(shared)).second;
  }

  // The registered value of type T, or null. The value lives until the registry ends.
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second).get();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace velmora::framework
