// Credential store over the Windows Credential Manager: one generic credential per
// entry, the secret kept as UTF-16LE without a terminator.
#include <windows.h>
#include <wincred.h>

#include <climits>
#include <memory>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/credential_store_windows.hpp"

#ifndef VELMORA_VERSION
// The version only labels the comment stored with each credential, and it reads "0" when the build
// supplies none.
#define VELMORA_VERSION "0"
#endif

namespace velmora::platform {
namespace windows {
namespace {

// Stored as each credential's comment; the version is joined in by string literal concatenation.
constexpr wchar_t kComment[] = L"velmora credential store " VELMORA_VERSION;

// A UTF-16 buffer that may hold a secret; wiped before its memory is released.
class WideBuffer {
 public:
  WideBuffer() = default;
  explicit WideBuffer(std::size_t units) : data_(units) {}
  ~WideBuffer() { wipe(); }
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;
  // Moving hands over the storage without copying it, so the secret is not duplicated.
  WideBuffer(WideBuffer&& other) noexcept : data_(std::move(other.data_)) {}
  WideBuffer& operator=(WideBuffer&& other) noexcept {
    // The old contents are wiped before they are replaced.
    wipe();
    data_ = std::move(other.data_);
    return *this;
  }

  wchar_t* data() { return data_.data(); }
  const wchar_t* c_str() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }

 private:
  void wipe() {
    // SecureZeroMemory is not dropped by the optimiser the way a plain write before release could
    // be.
    if (!data_.empty()) SecureZeroMemory(data_.data(), data_.size() * sizeof(wchar_t));
  }
  std::vector<wchar_t> data_;
};

// UTF-8 to UTF-16; `terminate` appends a NUL (names), the secret goes without one.
CredentialResult<WideBuffer> to_wide(std::string_view text, bool terminate) {
  WideBuffer out;
  if (!text.empty()) {
    // MultiByteToWideChar takes an int length, so longer text is refused before the call.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(credential_error(ERROR_INVALID_PARAMETER));
    // The first call, with a null buffer, only measures. MB_ERR_INVALID_CHARS makes invalid UTF-8
    // fail here.
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0) return std::unexpected(credential_error(GetLastError()));
    // Sized once: a reallocation would leave a copy of the secret behind unwiped.
    out = WideBuffer(static_cast<std::size_t>(units) + (terminate ? 1 : 0));
    // The terminator slot, when present, stays zero from the vector's value initialisation.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), units) != units)
      return std::unexpected(credential_error(GetLastError()));
  } else if (terminate) {
    // An empty name becomes a buffer holding just the terminator, while an empty secret leaves the
    // buffer empty.
    out = WideBuffer(1);
  }
  return out;
}

struct CredentialFree {
  void operator()(PCREDENTIALW credential) const {
    // Wipes the copy of the secret that Windows allocated before the block goes back through
    // CredFree.
    if (credential->CredentialBlob && credential->CredentialBlobSize)
      SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
  }
};

class WindowsEntry final : public CredentialEntry {
 public:
  WindowsEntry(WideBuffer target, WideBuffer user) : target_(std::move(target)), user_(std::move(user)) {}

  CredentialResult<std::string> get_password() override {
    PCREDENTIALW raw = nullptr;
    // A missing credential gives ERROR_NOT_FOUND, which credential_error turns into no_entry.
    if (!CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw)) return std::unexpected(credential_error(GetLastError()));
    std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
    // The blob is decoded as UTF-16LE; the credential block is wiped and freed on return.
    return secret_from_blob({credential->CredentialBlob, credential->CredentialBlobSize});
  }

  CredentialResult<void> set_password(std::string_view secret) override {
    auto blob = to_wide(secret, false);
    if (!blob) return std::unexpected(blob.error());
    // CREDENTIALW takes non-const pointers but CredWriteW does not write through them.
    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(target_.c_str());
    credential.Comment = const_cast<wchar_t*>(kComment);
    // The size is a byte count with two bytes per UTF-16 unit, so "ab" gives 4. An empty secret is
    // stored as a null blob of size 0.
    credential.CredentialBlobSize = static_cast<DWORD>(blob->size() * sizeof(wchar_t));
    credential.CredentialBlob = blob->size() ? reinterpret_cast<LPBYTE>(blob->data()) : nullptr;
    // Persisted for the user beyond the current logon session.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = nullptr;
    credential.UserName = const_cast<wchar_t*>(user_.c_str());
    // Writing to an existing target overwrites that credential.
    if (!CredWriteW(&credential, 0)) return std::unexpected(credential_error(GetLastError()));
    return {};
  }

  CredentialResult<void> delete_credential() override {
    if (!CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0)) return std::unexpected(credential_error(GetLastError()));
    return {};
  }

 private:
  // Both names are kept NUL-terminated for the Cred* calls.
  WideBuffer target_;
  WideBuffer user_;
};

class WindowsCredentialStore final : public CredentialStore {
 public:
  CredentialResult<std::unique_ptr<CredentialEntry>> open(std::string_view service, std::string_view user) override {
    // The names travel as C strings; an embedded NUL would silently address another
    // credential.
    if (service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos)
      return std::unexpected(credential_error(ERROR_INVALID_PARAMETER));
    // The target is user.service, built from the UTF-8 names before conversion.
    auto target = to_wide(credential_target(service, user), true);
    if (!target) return std::unexpected(target.error());
    auto wide_user = to_wide(user, true);
    if (!wide_user) return std::unexpected(wide_user.error());
    return std::make_unique<WindowsEntry>(std::move(*target), std::move(*wide_user));
  }
};

}  // namespace

// Service "svc" and user "u" give "u.svc".
std::string credential_target(std::string_view service, std::string_view user) {
  std::string target;
  target.reserve(user.size() + 1 + service.size());
  target.append(user).append(".").append(service);
  return target;
}

// Known codes get their constant's name, and any other code gets its decimal number.
std::string windows_code_text(std::uint32_t code) {
  switch (code) {
    case ERROR_NO_SUCH_LOGON_SESSION: return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case ERROR_NOT_FOUND: return "Windows ERROR_NOT_FOUND";
    case ERROR_BAD_USERNAME: return "Windows ERROR_BAD_USERNAME";
    case ERROR_INVALID_FLAGS: return "Windows ERROR_INVALID_FLAGS";
    case ERROR_INVALID_PARAMETER: return "Windows ERROR_INVALID_PARAMETER";
    default: return "Windows error code " + std::to_string(code);
  }
}

// ERROR_NOT_FOUND is the only code that means no entry. A missing logon session counts as no
// access, and every other code counts as a platform failure.
CredentialError credential_error(std::uint32_t code) {
  switch (code) {
    case ERROR_NOT_FOUND: return CredentialError::no_entry();
    case ERROR_NO_SUCH_LOGON_SESSION: return CredentialError::failure(std::string(kNoAccessPrefix) + windows_code_text(code));
    default: return CredentialError::failure(std::string(kPlatformFailurePrefix) + windows_code_text(code));
  }
}

CredentialResult<std::string> secret_from_blob(std::span<const std::uint8_t> blob) {
  // An odd byte count cannot be UTF-16.
  if (blob.size() % 2 != 0) return std::unexpected(CredentialError::failure(std::string(kNotUtf8Message)));
  const std::size_t units = blob.size() / 2;
  // Little-endian: the low byte comes first.
  auto unit_at = [&](std::size_t i) -> std::uint32_t { return blob[2 * i] | (std::uint32_t{blob[2 * i + 1]} << 8); };

  // Sized once (at most three UTF-8 bytes per UTF-16 unit), so the secret is never
  // copied by a reallocation; wiped if it turns out invalid.
  std::string text;
  text.reserve(units * 3);
  // Wipes what has been written so far before failing, since it may hold part of the secret.
  auto invalid = [&]() -> CredentialResult<std::string> {
    if (!text.empty()) SecureZeroMemory(text.data(), text.size());
    return std::unexpected(CredentialError::failure(std::string(kNotUtf8Message)));
  };
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t cp = unit_at(i);
    // A low surrogate that does not follow a high one is invalid.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return invalid();
    // A high surrogate must be followed by a low one. 0xD83D then 0xDE00 combine to 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units) return invalid();
      std::uint32_t low = unit_at(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return invalid();
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    // Each code point is written as one to four UTF-8 bytes depending on its range, so 0xE9 gives
    // 0xC3 0xA9.
    if (cp < 0x80) {
      text.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      text.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // The reserved three bytes per unit always suffice, because a four-byte sequence always uses up
  // two units.
  return text;
}

}  // namespace windows

// One store for the process, built on first use.
CredentialStore& CredentialStore::system() {
  static windows::WindowsCredentialStore store;
  return store;
}

}  // namespace velmora::platform
