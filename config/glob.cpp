#include "config/glob.hpp"

namespace velmora::config {

namespace {

// Matches one "[...]" class at p[i] (after "["); returns the index after "]" or npos
// when the class is unclosed.
std::size_t class_end(std::string_view p, std::size_t i) {
  std::size_t j = i;
  if (j < p.size() && p[j] == '!') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is literal
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j + 1 : std::string_view::npos;
}

bool class_matches(std::string_view p, std::size_t start, std::size_t end, char c) {
  std::size_t i = start;
  bool negate = false;
  if (p[i] == '!') {
    negate = true;
    ++i;
  }
  bool found = false;
  const std::size_t last = end - 1;  // the closing "]"
  while (i < last) {
    if (i + 2 < last && p[i + 1] == '-') {
      if (p[i] <= c && c <= p[i + 2]) found = true;
      i += 3;
    } else {
      if (p[i] == c) found = true;
      ++i;
    }
  }
  return found != negate;
}

bool match_at(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      for (std::size_t k = ti; k <= t.size(); ++k) {
        if (match_at(p, pi, t, k)) return true;
      }
      return false;
    }
    if (ti == t.size()) return false;
    if (c == '?') {
      ++pi;
    } else if (c == '[') {
      const std::size_t end = class_end(p, pi + 1);
      if (!class_matches(p, pi + 1, end, t[ti])) return false;
      pi = end;
    } else if (c == '\\') {
      if (p[pi + 1] != t[ti]) return false;
      pi += 2;
    } else {
      if (c != t[ti]) return false;
      ++pi;
    }
    ++ti;
  }
  return ti == t.size();
}

}  // namespace

platform::Result<Glob> Glob::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return platform::fail("glob pattern ends in an escape: " + std::string(pattern));
      ++i;
    } else if (pattern[i] == '[') {
      const std::size_t end = class_end(pattern, i + 1);
      if (end == std::string_view::npos) {
        return platform::fail("glob pattern has an unclosed '[': " + std::string(pattern));
      }
      i = end - 1;
    }
  }
  return Glob(std::string(pattern));
}

bool Glob::matches(std::string_view text) const { return match_at(pattern_, 0, text, 0); }

}  // namespace velmora::config
