// Shared main() for the benchmarks. A case declared with pair() is measured against its
// floor in alternating pairs: round after round the two run one right after the other
// (the case first in even rounds, the floor first in odd ones), so that both meet the
// same load on a shared machine, and each round gives one ratio. Printed: the median of
// those ratios with their spread (lowest and highest pair), and a verdict only when the
// whole spread lies on one side of the target. rate() and show() cases are sampled in
// the same rounds. Each sample is one Google Benchmark run of the case (its own setup,
// its own iteration count); cases declared with none of the three do not run.
//
// Flags: --velmora_rounds=N (default 11), and Google Benchmark's own, e.g.
// --benchmark_filter=REGEX (which cases run) and --benchmark_min_time=S (per sample).
#pragma once

#include <benchmark/benchmark.h>

#include "spread.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::bench {

struct RatioTarget {
  std::string measured;  // benchmark name of the case
  std::string floor;     // benchmark name of its floor
  double target;         // the highest acceptable ratio
};

struct RateTarget {
  std::string name;
  double min_bytes_per_second;  // 0: shown, no target
};

inline std::vector<RatioTarget>& ratio_targets() {
  static std::vector<RatioTarget> targets;
  return targets;
}

inline std::vector<RateTarget>& rate_targets() {
  static std::vector<RateTarget> targets;
  return targets;
}

// Declares that `measured` must stay within `target` times `floor`.
inline int pair(std::string measured, std::string floor, double target) {
  ratio_targets().push_back({std::move(measured), std::move(floor), target});
  return 0;
}

// Declares that `name` (which sets its bytes processed) must handle at least
// `min_bytes_per_second`.
inline int rate(std::string name, double min_bytes_per_second) {
  rate_targets().push_back({std::move(name), min_bytes_per_second});
  return 0;
}

// Samples `name` in every round and prints its time (and rate), without a target.
inline int show(std::string name) { return rate(std::move(name), 0); }

// Runs `f` a few times untimed. The first calls on a fresh store and a fresh heap pay
// for first-touched pages (costly on a virtual machine) and a growing database file;
// cases are compared in their steady state.
template <class F>
void warm_up(F f) {
  for (int i = 0; i < 3; ++i) f();
}

inline void print_ratio_header() {
  std::printf("\n%-48s %8s %8s %8s %7s  %-9s %s\n", "case (against its floor, per-pair ratios)", "median", "lowest",
              "highest", "target", "verdict", "pairs");
}

inline void print_ratio_row(const std::string& name, const Spread& s, double target, const std::string& note = "") {
  if (s.count == 0) {
    std::printf("%-48s %8s %8s %8s %7.2f  %-9s\n", name.c_str(), "-", "-", "-", target, "not measured");
    return;
  }
  std::printf("%-48s %8.3f %8.3f %8.3f %7.2f  %-9s %zu%s%s\n", name.c_str(), s.median, s.lowest, s.highest, target,
              verdict(s, target), s.count, note.empty() ? "" : "  ", note.c_str());
}

namespace detail {

// Collects the runs of one sample without printing them.
class SampleReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        if (run.error_occurred) error = run.error_message;
        continue;
      }
      // As Google Benchmark itself: wall-clock time for cases that ask for it, else the
      // thread's CPU time, which time spent descheduled by other load does not inflate.
      const std::string name = run.benchmark_name();
      const bool wall = name.ends_with("/real_time") || name.ends_with("/manual_time");
      seconds += (wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) /
                 benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) bytes_per_second += it->second.value;
      ++count;
    }
  }
  double seconds = 0, bytes_per_second = 0;
  int count = 0;
  std::string error;
};

struct Sample {
  double seconds = 0;  // per iteration; 0 when the case did not run
  double bytes_per_second = 0;
};

inline std::string exact(std::string_view name) {
  std::string out = "^";
  for (char c : name) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

inline Sample sample(const std::string& name) {
  SampleReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter, exact(name));
  if (reporter.count == 0) {
    if (!reporter.error.empty()) std::fprintf(stderr, "%s: %s\n", name.c_str(), reporter.error.c_str());
    return {};
  }
  return {reporter.seconds / reporter.count, reporter.bytes_per_second / reporter.count};
}

inline std::string format_time(double seconds) {
  char buf[32];
  if (seconds >= 1) std::snprintf(buf, sizeof buf, "%.3f s", seconds);
  else if (seconds >= 1e-3) std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1e3);
  else std::snprintf(buf, sizeof buf, "%.3f us", seconds * 1e6);
  return buf;
}

}  // namespace detail

// Runs the declared cases in `rounds` rounds and prints the table. Returns 0 when no
// verdict is "OVER" or "below" (benchmarks inform; the caller decides what a miss fails).
inline int run_rounds(int rounds, const std::string& filter) {
  const std::regex selected(filter.empty() ? "." : filter);
  auto wanted = [&](const std::string& name) { return std::regex_search(name, selected); };

  struct PairSamples {
    const RatioTarget* target;
    std::vector<double> ratios, measured, floor;
  };
  struct RateSamples {
    const RateTarget* target;
    std::vector<double> rates, seconds;
  };
  std::vector<PairSamples> pairs;
  std::vector<RateSamples> rates;
  for (const auto& t : ratio_targets())
    if (wanted(t.measured) || wanted(t.floor)) pairs.push_back({&t, {}, {}, {}});
  for (const auto& t : rate_targets())
    if (wanted(t.name)) rates.push_back({&t, {}, {}});

  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "\rround %d of %d ", round + 1, rounds);
    std::fflush(stderr);
    for (auto& p : pairs) {
      detail::Sample m, f;
      if (round % 2 == 0) {
        m = detail::sample(p.target->measured);
        f = detail::sample(p.target->floor);
      } else {
        f = detail::sample(p.target->floor);
        m = detail::sample(p.target->measured);
      }
      if (m.seconds <= 0 || f.seconds <= 0) continue;
      p.ratios.push_back(m.seconds / f.seconds);
      p.measured.push_back(m.seconds);
      p.floor.push_back(f.seconds);
    }
    for (auto& r : rates) {
      detail::Sample s = detail::sample(r.target->name);
      if (s.seconds <= 0) continue;
      r.seconds.push_back(s.seconds);
      r.rates.push_back(s.bytes_per_second);
    }
  }
  std::fprintf(stderr, "\n");

  int misses = 0;
  if (!pairs.empty()) {
    print_ratio_header();
    for (const auto& p : pairs) {
      Spread s = spread_of(p.ratios);
      std::string note;
      if (s.count) {
        note = detail::format_time(spread_of(p.measured).median) + " vs " +
               detail::format_time(spread_of(p.floor).median);
      }
      print_ratio_row(p.target->measured, s, p.target->target, note);
      if (s.count && s.lowest > p.target->target) ++misses;
    }
  }
  if (!rates.empty()) {
    std::printf("\n%-48s %8s %8s %8s %7s  %-9s %s\n", "case (GB/s over the rounds)", "median", "lowest", "highest",
                "target", "verdict", "median time");
    for (const auto& r : rates) {
      Spread gbps = spread_of(r.rates);
      for (double* v : {&gbps.median, &gbps.lowest, &gbps.highest}) *v /= 1e9;
      const double min = r.target->min_bytes_per_second / 1e9;
      const char* v = "";
      if (min > 0) v = gbps.lowest >= min ? "ok" : gbps.highest < min ? "below" : "undecided";
      if (min > 0 && gbps.count && gbps.highest < min) ++misses;
      char target[16] = "-";
      if (min > 0) std::snprintf(target, sizeof target, ">=%.2f", min);
      std::printf("%-48s %8.2f %8.2f %8.2f %7s  %-9s %s\n", r.target->name.c_str(), gbps.median, gbps.lowest,
                  gbps.highest, target, v, detail::format_time(spread_of(r.seconds).median).c_str());
    }
  }
  return misses == 0 ? 0 : 1;
}

// Takes --velmora_rounds=N out of the arguments, reads --benchmark_filter, and
// initialises Google Benchmark with the rest.
inline int main_with_rounds(int argc, char** argv) {
  int rounds = 11;
  std::string filter;
  // Short samples keep each pair close together in time; a later flag wins.
  static char min_time[] = "--benchmark_min_time=0.25";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i == 1) args.push_back(min_time);
    std::string_view a = argv[i];
    if (a.starts_with("--velmora_rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 17));
      continue;
    }
    if (a.starts_with("--benchmark_filter=")) filter = std::string(a.substr(19));
    args.push_back(argv[i]);
  }
  if (argc == 1) args.push_back(min_time);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  std::printf("%d rounds; each sample is one Google Benchmark run\n", rounds);
  std::fflush(stdout);
  run_rounds(rounds, filter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmora::bench

#define VELMORA_BENCH_MAIN() \
  int main(int argc, char** argv) { return velmora::bench::main_with_rounds(argc, argv); }
