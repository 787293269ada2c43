/*
 * Backs the test credential store with one mutex-guarded map keyed by (service, user). Each entry
 * object holds only a reference to the store and its key, so entries see each other's writes and
 * must not outlive the store. Every entry operation first consults the injected failures, then
 * locks the mutex and touches the map. peek, put and erase skip the injected failures.
 */
#include "platform/credential_store.hpp"

namespace velmora::platform {

class MemoryCredentialEntry final : public CredentialEntry {
 public:
  MemoryCredentialEntry(MemoryCredentialStore& store, MemoryCredentialStore::Key key)
      : store_(store), key_(std::move(key)) {}

  CredentialResult<std::string> get_password() override {
    // An injected failure wins even when the entry exists, and it is always Kind::other, never
    // no_entry.
    if (auto m = store_.injected(MemoryCredentialStore::Op::get)) return std::unexpected(CredentialError::failure(*m));
    std::lock_guard lock(store_.mutex_);
    auto it = store_.entries_.find(key_);
    if (it == store_.entries_.end()) return std::unexpected(CredentialError::no_entry());
    return it->second;
  }

  CredentialResult<void> set_password(std::string_view secret) override {
    if (auto m = store_.injected(MemoryCredentialStore::Op::set)) return std::unexpected(CredentialError::failure(*m));
    std::lock_guard lock(store_.mutex_);
    // Creates the entry or overwrites it; an empty secret still creates the entry.
    store_.entries_[key_] = std::string(secret);
    return {};
  }

  CredentialResult<void> delete_credential() override {
    if (auto m = store_.injected(MemoryCredentialStore::Op::remove))
      return std::unexpected(CredentialError::failure(*m));
    std::lock_guard lock(store_.mutex_);
    // erase returns the number of elements removed, and 0 means the key was absent, which is
    // reported as no_entry.
    if (store_.entries_.erase(key_) == 0) return std::unexpected(CredentialError::no_entry());
    return {};
  }

 private:
  MemoryCredentialStore& store_;
  MemoryCredentialStore::Key key_;
};

CredentialResult<std::unique_ptr<CredentialEntry>> MemoryCredentialStore::open(std::string_view service,
                                                                               std::string_view user) {
  if (auto m = injected(Op::open)) return std::unexpected(CredentialError::failure(*m));
  // Opening never touches the map, so an entry opened before a put sees the later value.
  return std::make_unique<MemoryCredentialEntry>(*this, Key{std::string(service), std::string(user)});
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key{std::string(service), std::string(user)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view user, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[Key{std::string(service), std::string(user)}] = std::move(secret);
}

void MemoryCredentialStore::erase(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  entries_.erase(Key{std::string(service), std::string(user)});
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void MemoryCredentialStore::fail_on(Op op, std::string message) {
  std::lock_guard lock(mutex_);
  // A second fail_on for the same op replaces the earlier message.
  failures_[op] = std::move(message);
}

void MemoryCredentialStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Returns a copy of the message so it stays valid after the lock is released.
std::optional<std::string> MemoryCredentialStore::injected(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::platform
