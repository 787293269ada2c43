// The application's own origin, from which the embedded shell is served.
#pragma once

#include <string>
#include <string_view>

namespace velmora::framework {

inline constexpr std::string_view kLocalScheme = "velmora";
inline constexpr std::string_view kLocalHost = "localhost";

// True when `url` is a document of the local origin: scheme and host exactly ours
// (the web view hands them over lower-cased), no user info, no port.
bool is_local_url(std::string_view url);

// The address of `path` ("index.html", "/a/b") under the local origin.
std::string local_url(std::string_view path);

}  // namespace velmora::framework
