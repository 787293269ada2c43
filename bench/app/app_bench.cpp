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
#include <optional>
#include <string>
#include <vector>

#include "common/ratio_main.hpp"

extern char** environ;

namespace {

std::string g_app, g_floor, g_fifo, g_url;
constexpr int kRounds = 9;
constexpr int kRunsPerRound = 3;
constexpr double kTarget = 1.15;

struct Sample {
  double seconds = 0;
  double pss_kib = 0;
};
// One entry per round in which both programs answered.
struct Round {
  Sample app, floor;
};
std::vector<Round> g_rounds;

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

// The sample of each field's median over `runs`.
Sample median_of(const std::vector<Sample>& runs) {
  std::vector<double> seconds, pss;
  for (const Sample& r : runs) {
    seconds.push_back(r.seconds);
    pss.push_back(r.pss_kib);
  }
  return {velmora::bench::spread_of(seconds).median, velmora::bench::spread_of(pss).median};
}

// Runs the two programs in turn, round by round and first one then the other first, so
// that both meet the same machine load; one unmeasured warm-up round first. A round
// starts each program kRunsPerRound times, and the medians of its runs make one pair:
// a single start-up swings by a tenth on a shared machine.
void collect() {
  const std::vector<std::string> app = {g_app};
  const std::vector<std::string> floor = {g_floor, g_url};
  for (int round = -1; round < kRounds; ++round) {
    std::vector<Sample> a, f;
    bool whole = true;
    for (int run = 0; run < kRunsPerRound && whole; ++run) {
      std::optional<Sample> first = run_once((round + run) % 2 == 0 ? app : floor);
      std::optional<Sample> second = run_once((round + run) % 2 == 0 ? floor : app);
      whole = first && second;
      if (!whole) break;
      ((round + run) % 2 == 0 ? a : f).push_back(*first);
      ((round + run) % 2 == 0 ? f : a).push_back(*second);
    }
    if (whole && round >= 0) g_rounds.push_back({median_of(a), median_of(f)});
  }
}

std::string kib_note(double app, double floor) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f KiB vs %.0f KiB", app, floor);
  return buf;
}

std::string ms_note(double app, double floor) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f ms vs %.1f ms", app * 1e3, floor * 1e3);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: app_bench PROGRAM FLOOR_PROGRAM PAGE_URL REPORT_FIFO\n");
    return 2;
  }
  g_app = argv[1];
  g_floor = argv[2];
  g_url = argv[3];
  g_fifo = argv[4];
  collect();
  using velmora::bench::spread_of;
  std::vector<double> time_ratios, pss_ratios, app_s, floor_s, app_kib, floor_kib;
  for (const Round& r : g_rounds) {
    time_ratios.push_back(r.app.seconds / r.floor.seconds);
    app_s.push_back(r.app.seconds);
    floor_s.push_back(r.floor.seconds);
    if (r.app.pss_kib > 0 && r.floor.pss_kib > 0) {
      pss_ratios.push_back(r.app.pss_kib / r.floor.pss_kib);
      app_kib.push_back(r.app.pss_kib);
      floor_kib.push_back(r.floor.pss_kib);
    }
  }
  velmora::bench::print_ratio_header();
  velmora::bench::print_ratio_row("app/first_answer", spread_of(time_ratios), kTarget,
                                  ms_note(spread_of(app_s).median, spread_of(floor_s).median));
  velmora::bench::print_ratio_row("app/ui_process_pss", spread_of(pss_ratios), kTarget,
                                  kib_note(spread_of(app_kib).median, spread_of(floor_kib).median));
  return 0;
}
