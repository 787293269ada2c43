// Glob patterns over labels: "*" any run of characters, "?" one character,
// "[abc]", "[a-z]" and "[!abc]" one character of (or not of) a set, "\" escapes.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace velmora::config {

class Glob {
 public:
  // Fails on an unclosed "[" or a trailing "\".
  static platform::Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

}  // namespace velmora::config
