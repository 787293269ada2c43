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

// Matches the one-character element at p[pi] (not "*") against c; sets `next` to the
// index after the element.
bool element_matches(std::string_view p, std::size_t pi, char c, std::size_t& next) {
  const char e = p[pi];
  if (e == '?') {
    next = pi + 1;
    return true;
  }
  if (e == '[') {
    next = class_end(p, pi + 1);
    return class_matches(p, pi + 1, next, c);
  }
  if (e == '\\') {
    next = pi + 2;
    return p[pi + 1] == c;
  }
  next = pi + 1;
  return e == c;
}

// Every element but "*" takes exactly one character, so on a mismatch only the most
// recent "*" needs to take one more: quadratic at worst, never exponential.
bool match_at(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    std::size_t next = 0;
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_t = ti;
    } else if (pi < p.size() && element_matches(p, pi, t[ti], next)) {
      pi = next;
      ++ti;
    } else if (star_p != std::string_view::npos) {
      pi = star_p;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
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
