// The user's credential store: secrets addressed by (service, user name).
// Linux: the Secret Service (libsecret). Windows: the Credential Manager. Tests: memory.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::platform {

inline constexpr std::string_view kNoEntryMessage = "No matching entry found in secure storage";
inline constexpr std::string_view kNotUtf8Message = "Data is not UTF-8 encoded";
inline constexpr std::string_view kPlatformFailurePrefix = "Platform secure storage failure: ";
inline constexpr std::string_view kNoAccessPrefix = "Couldn't access platform secure storage: ";

struct CredentialError {
  enum class Kind {
    no_entry,  // the entry does not exist; message is kNoEntryMessage
    other,     // any other failure, with the client's message
  };
  Kind kind;
  std::string message;

  static CredentialError no_entry() { return {Kind::no_entry, std::string(kNoEntryMessage)}; }
  static CredentialError failure(std::string message) { return {Kind::other, std::move(message)}; }
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// One entry of the store. Not thread-safe; use from one thread at a time.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The secret text; a missing entry fails with Kind::no_entry.
  virtual CredentialResult<std::string> get_password() = 0;
  // Creates or replaces the secret text.
  virtual CredentialResult<void> set_password(std::string_view secret) = 0;
  // Deletes the entry; a missing entry fails with Kind::no_entry.
  virtual CredentialResult<void> delete_credential() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Opens the entry of (service, user). Opening touches nothing in the store; it can
  // fail only on arguments the platform refuses. Thread-safe.
  virtual CredentialResult<std::unique_ptr<CredentialEntry>> open(std::string_view service,
                                                                  std::string_view user) = 0;

  // The platform's own store (Secret Service on Linux, Credential Manager on Windows).
  static CredentialStore& system();
};

// An in-memory store for tests, with a hook that makes chosen operations fail.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { open, get, set, remove };

  CredentialResult<std::unique_ptr<CredentialEntry>> open(std::string_view service, std::string_view user) override;

  // Direct access for tests, bypassing failure injection.
  std::optional<std::string> peek(std::string_view service, std::string_view user) const;
  void put(std::string_view service, std::string_view user, std::string secret);
  void erase(std::string_view service, std::string_view user);
  std::size_t size() const;

  // Makes every later `op` fail with `message` (Kind::other) until cleared.
  void fail_on(Op op, std::string message);
  void clear_failures();

 private:
  friend class MemoryCredentialEntry;
  using Key = std::pair<std::string, std::string>;
  std::optional<std::string> injected(Op op) const;

  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::map<Op, std::string> failures_;
};

}  // namespace velmora::platform
