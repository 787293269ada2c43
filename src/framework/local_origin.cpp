#include "framework/local_origin.hpp"

namespace velmora::framework {

bool is_local_url(std::string_view url) {
  std::string prefix = std::string(kLocalScheme) + "://" + std::string(kLocalHost);
  if (!url.starts_with(prefix)) return false;
  std::string_view rest = url.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string local_url(std::string_view path) {
  std::string url = std::string(kLocalScheme) + "://" + std::string(kLocalHost);
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

}  // namespace velmora::framework
