// The statistics every benchmark reports: per-pair ratios summed up as their median
// with the lowest and highest pair, and a verdict only when the spread allows one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmora::bench {

// The median of a set of samples and its spread.
struct Spread {
  double median = 0, lowest = 0, highest = 0;
  std::size_t count = 0;
};

inline Spread spread_of(std::vector<double> samples) {
  Spread s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.lowest = samples.front();
  s.highest = samples.back();
  return s;
}

// "ok" when even the highest pair is within the target, "OVER" when even the lowest is
// beyond it, "undecided" when the spread straddles it.
inline const char* verdict(const Spread& s, double target) {
  if (s.highest <= target) return "ok";
  if (s.lowest > target) return "OVER";
  return "undecided";
}

}  // namespace velmora::bench
