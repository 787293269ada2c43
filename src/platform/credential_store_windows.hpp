// Pieces of the Windows Credential Manager client that tests reach directly: the
// target name of an entry, the text of a Windows error code and the message a failed
// call reports, and the decoding of a stored blob.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace velmora::platform::windows {

// The generic credential's target name: user, ".", service.
std::string credential_target(std::string_view service, std::string_view user);

// "Windows ERROR_NOT_FOUND" and the other named codes; "Windows error code N" otherwise.
std::string windows_code_text(std::uint32_t code);

// The client's error for a failed Credential Manager call that set `code`.
CredentialError credential_error(std::uint32_t code);

// The secret text of a blob holding UTF-16LE without terminator, as UTF-8. An odd byte
// count or an unpaired surrogate fails with kNotUtf8Message.
CredentialResult<std::string> secret_from_blob(std::span<const std::uint8_t> blob);

}  // namespace velmora::platform::windows
