// Start-up to the first answered command, and the UI process's proportional memory,
// for the application beside a minimal GTK + WebKitGTK program that loads the same
// page and answers one message. Run through bench/app/run_bench.py, which provides
// the display, the keyring, and the HTTPS service in a private network namespace; the
// service writes one line to the report FIFO when the page has its answer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ratio_main.hpp"

extern char** environ;

namespace {

std::string g_app, g_floor, g_fifo, g_url;
constexpr int kRounds = 8;

struct Sample {
  double seconds = 0;
  double pss_kib = 0;
};
std::map<std::string, std::vector<Sample>> g_samples;

double pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// Starts `argv`, waits until the service reports the page's answered command, reads
// the program's PSS, and ends it. Nothing on failure.
std::optional<Sample> run_once(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fifo = ::open(g_fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fifo < 0) return std::nullopt;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    ::close(fifo);
    return std::nullopt;
  }
  char buf[64];
  ssize_t got = 0;
  auto deadline = start + std::chrono::seconds(60);
  while ((got = ::read(fifo, buf, sizeof buf)) <= 0 && std::chrono::steady_clock::now() < deadline) ::usleep(500);
  Sample s{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), pss_kib(pid)};
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(fifo);
  if (got <= 0) return std::nullopt;
  return s;
}

// Alternates the two programs round by round, so that both meet the same machine
// load; one unmeasured warm-up round first.
void collect() {
  const std::vector<std::string> app = {g_app};
  const std::vector<std::string> floor = {g_floor, g_url};
  for (int round = -1; round < kRounds; ++round) {
    bool app_first = round % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      bool is_app = (k == 0) == app_first;
      auto s = run_once(is_app ? app : floor);
      if (s && round >= 0) g_samples[is_app ? "app" : "floor"].push_back(*s);
    }
  }
}

void report(benchmark::State& state, const std::string& name) {
  const auto& samples = g_samples[name];
  if (samples.empty()) {
    state.SkipWithError("no page reported an answered command");
    for (auto _ : state) {
    }
    return;
  }
  std::size_t i = 0;
  double pss = 0;
  for (auto _ : state) {
    const Sample& s = samples[i++ % samples.size()];
    state.SetIterationTime(s.seconds);
    pss += s.pss_kib;
  }
  state.counters["pss_kib"] = pss / static_cast<double>(state.iterations());
}

void BM_FirstAnswer(benchmark::State& state) { report(state, "app"); }
void BM_FirstAnswerFloor(benchmark::State& state) { report(state, "floor"); }

BENCHMARK(BM_FirstAnswer)->Name("app/first_answer")->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstAnswerFloor)
    ->Name("app/first_answer/floor")
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
int registered = velmora::bench::pair("app/first_answer/iterations:8/manual_time",
                                      "app/first_answer/floor/iterations:8/manual_time", 1.15);

double mean_pss(const std::string& name) {
  double sum = 0;
  for (const auto& s : g_samples[name]) sum += s.pss_kib;
  return g_samples[name].empty() ? 0 : sum / static_cast<double>(g_samples[name].size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: app_bench PROGRAM FLOOR_PROGRAM PAGE_URL REPORT_FIFO\n");
    return 2;
  }
  g_app = argv[1];
  g_floor = argv[2];
  g_url = argv[3];
  g_fifo = argv[4];
  collect();
  velmora::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  int rc = velmora::bench::report_ratios(reporter);
  double app_pss = mean_pss("app"), floor_pss = mean_pss("floor");
  if (app_pss > 0 && floor_pss > 0) {
    double ratio = app_pss / floor_pss;
    std::printf("%-58s %10.3f %8.2f  %s   (%.0f KiB vs %.0f KiB)\n", "app/ui_process_pss", ratio, 1.15,
                ratio <= 1.15 ? "ok" : "OVER", app_pss, floor_pss);
  }
  (void)rc;
  return 0;
}
