// Shared main() for the benchmarks: runs every registered benchmark, then prints each
// case's time beside its floor as a ratio. A case named "X/floor" (or with the floor
// given by velmora::bench::pair) is the floor of the case "X".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora::bench {

struct RatioTarget {
  std::string measured;  // benchmark name of the case
  std::string floor;     // benchmark name of its floor
  double target;         // the highest acceptable ratio
};

inline std::vector<RatioTarget>& ratio_targets() {
  static std::vector<RatioTarget> targets;
  return targets;
}

// Declares that `measured` must stay within `target` times `floor`.
inline int pair(std::string measured, std::string floor, double target) {
  ratio_targets().push_back({std::move(measured), std::move(floor), target});
  return 0;
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        std::string name = run.run_name.str();
        times_[name] = run.GetAdjustedRealTime();
      }
    }
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

// Returns 0 when every ratio is within its target, 1 otherwise (benchmarks inform; the
// caller decides whether a miss fails anything).
inline int report_ratios(const CollectingReporter& reporter) {
  int misses = 0;
  std::printf("\n%-58s %10s %8s  %s\n", "case (against its floor)", "ratio", "target", "");
  for (const auto& t : ratio_targets()) {
    auto m = reporter.times().find(t.measured);
    auto f = reporter.times().find(t.floor);
    if (m == reporter.times().end() || f == reporter.times().end() || f->second <= 0) {
      std::printf("%-58s %10s %8.2f  not measured\n", t.measured.c_str(), "-", t.target);
      continue;
    }
    double ratio = m->second / f->second;
    bool ok = ratio <= t.target;
    misses += ok ? 0 : 1;
    std::printf("%-58s %10.3f %8.2f  %s\n", t.measured.c_str(), ratio, t.target, ok ? "ok" : "OVER");
  }
  return misses == 0 ? 0 : 1;
}

}  // namespace velmora::bench

#define VELMORA_BENCH_MAIN()                                          \
  int main(int argc, char** argv) {                                   \
    benchmark::Initialize(&argc, argv);                               \
    velmora::bench::CollectingReporter reporter;                      \
    benchmark::RunSpecifiedBenchmarks(&reporter);                     \
    benchmark::Shutdown();                                            \
    velmora::bench::report_ratios(reporter);                          \
    return 0;                                                         \
  }
