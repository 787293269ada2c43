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

// What the UI process itself knows of the view's main frame, against which a call's
// claim to speak for the local origin is checked: a web process may lie about the
// document it calls from. A claim holds only while a local document is the main frame's
// committed one and no other load has started since (from then on its replacement may
// be the one calling). REQUIRES: main thread.
class LocalCommit {
 public:
  void load_started() { local_ = false; }
  void committed(std::string_view url) { local_ = is_local_url(url); }
  void process_ended() { local_ = false; }
  bool vouches_for_local() const { return local_; }

 private:
  bool local_ = false;
};

}  // namespace velmora::framework
