// Cache puts and gets as the planner page sees them, from the call to the settled
// promise, through the real window, web process and store; beside the same payload
// string carried by a bare web-process extension to the UI process and back.
//
// Run through bench/app/run_bench.py: both programs run at once on one display, each
// page takes its steps in turn with the other (the service hands out the turns and
// writes one line per finished step to the report FIFO). Each step is one block of
// calls of one case; the application's block and the floor's block of the same step
// make a pair, and their medians one ratio. The order inside a pair alternates.
//
// The target: each pair's application time against the floor's time plus the store's
// own time for the same operation (the store alone, afterwards, in this process, beside
// the application's database), at most 1.2. What is left over is the bridge, the UI
// process's JSON and the longer JSON text in transit. The plain ratio against the floor
// is printed as information; the page also times its own JSON work and what a refused
// call of 300,000 empty texts sent apart costs the application, and the UI process's
// peak for one full listing of the outbox is noted.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/spread.hpp"
#include "desktop_store/desktop_store.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"

extern char** environ;

namespace {

constexpr double kTarget = 1.2;
constexpr auto kDeadline = std::chrono::minutes(10);

using velmora::bench::spread_of;

double median(std::vector<double> v) { return spread_of(std::move(v)).median; }

struct Block {
  std::map<std::string, double> median_ms;  // by "app" / "floor"
};

struct Results {
  std::map<std::string, std::map<int, Block>> pairs;  // per case, per step: one pair
  std::map<std::string, double> notes_ms;             // the page's own share, by name
  std::map<std::string, std::pair<double, double>> peaks;  // the UI process's peak growth and the payloads, MiB
  std::map<std::string, double> store_ms;             // the store alone, by case
};

const char* const kCases[] = {"put/1KiB", "get/1KiB", "put/8MiB", "get/8MiB"};

// The page's payload: its records as JSON text, cut to `n` bytes.
std::string payload_of(std::size_t n) {
  static const std::string kUnit =
      R"({"id":"task-000123","title":"Plan de week \u00e9","done":false,"order":17,"tags":["werk","thuis"]},)";
  std::string out;
  while (out.size() < n) out += kUnit;
  out.resize(n);
  return out;
}

// The cases' store operations alone, with a database in `dir` (beside the
// application's, on the same file system), in the page's order and batches; the
// median of 5 samples.
bool measure_store(const std::filesystem::path& dir, Results& results) {
  using Clock = std::chrono::steady_clock;
  const std::string ns = "00000000-0000-4000-8000-000000000001:00000000-0000-4000-8000-0000000000b3";
  velmora::platform::MemoryCredentialStore credentials;
  velmora::platform::FixedClock clock;
  auto store = velmora::store::DesktopStore::open(dir.string(), credentials, clock);
  if (!store) return false;
  std::map<std::string, std::vector<double>> times;
  for (int round = -1; round < 3; ++round) {
    for (const char* name : kCases) {
      std::string_view c(name);
      std::string key = "bench-" + std::string(c.substr(4));
      std::size_t size = c.ends_with("8MiB") ? 8u << 20 : 1024u;
      std::string payload = c.starts_with("put") ? payload_of(size) : std::string();
      const int batch = size > 1024 ? 1 : 500;
      for (int sample = 0; sample < 5; ++sample) {
        auto t0 = Clock::now();
        for (int k = 0; k < batch; ++k) {
          bool ok = c.starts_with("put") ? (*store)->cache_put(ns, key, payload, std::nullopt).has_value()
                                         : (*store)->cache_get(ns, key).has_value();
          if (!ok) return false;
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / batch;
        if (round >= 0) times[name].push_back(ms);
      }
    }
  }
  for (auto& [name, list] : times) results.store_ms[name] = median(list);
  return true;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

std::vector<double> times_of(const std::string& list) {
  std::vector<double> times;
  std::istringstream items(list);
  for (std::string t; std::getline(items, t, ',');) times.push_back(std::stod(t));
  return times;
}

// One line: "WHO step STEP NAME T1,T2,...", "WHO note NAME T1,T2,...", "WHO peak NAME
// KIB CARRIED_MIB", "WHO done" or
// "WHO error TEXT".
bool read_line(const std::string& line, Results& results, int& done, std::string& error) {
  std::istringstream in(line);
  std::string who, kind;
  in >> who >> kind;
  if (kind == "done") return ++done, true;
  if (kind == "error") {
    std::getline(in, error);
    error = who + ":" + error;
    return false;
  }
  std::string name, list;
  if (kind == "peak") {
    double kib = 0, carried_mib = 0;
    in >> name >> kib >> carried_mib;
    results.peaks[name] = {kib / 1024, carried_mib};
  } else if (kind == "note") {
    in >> name >> list;
    results.notes_ms[name] = median(times_of(list));
  } else if (kind == "step") {
    int step = 0;
    in >> step >> name >> list;
    results.pairs[name][step].median_ms[who] = median(times_of(list));
  }
  return true;
}

bool collect(const std::vector<std::string>& app, const std::vector<std::string>& floor, const std::string& fifo_path,
             Results& results) {
  int fifo = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fifo < 0) return false;
  pid_t pids[2] = {spawn(app), spawn(floor)};
  int done = 0;
  std::string error, pending;
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool ok = pids[0] > 0 && pids[1] > 0;
  while (ok && done < 2 && std::chrono::steady_clock::now() < deadline) {
    for (pid_t& pid : pids) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        error = "a program ended before its page finished";
        pid = -1;
        ok = false;
      }
    }
    char buf[4096];
    ssize_t got = ::read(fifo, buf, sizeof buf);
    if (got <= 0) {
      ::usleep(2000);
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(got));
    for (std::size_t nl; ok && (nl = pending.find('\n')) != std::string::npos;) {
      ok = read_line(pending.substr(0, nl), results, done, error);
      pending.erase(0, nl + 1);
    }
  }
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fifo);
  if (!error.empty()) std::fprintf(stderr, "throughput page failed: %s\n", error.c_str());
  else if (done < 2) std::fprintf(stderr, "throughput pages did not finish\n");
  return done == 2;
}

void report(const Results& results) {
  std::printf("\n%-35s %10s %10s %8s %8s %8s\n", "case (page call to settled promise)", "app ms", "floor ms", "ratio",
              "lowest", "highest");
  for (const char* name : kCases) {
    auto it = results.pairs.find(name);
    if (it == results.pairs.end()) continue;
    std::vector<double> app, floor, ratios;
    for (const auto& [step, block] : it->second) {
      auto a = block.median_ms.find("app"), f = block.median_ms.find("floor");
      if (a == block.median_ms.end() || f == block.median_ms.end() || f->second <= 0) continue;
      app.push_back(a->second);
      floor.push_back(f->second);
      ratios.push_back(a->second / f->second);
    }
    if (ratios.empty()) continue;
    const auto s = spread_of(ratios);
    std::printf("app/page/%-26s %10.2f %10.2f %8.3f %8.3f %8.3f  (%zu pairs)\n", name, median(app), median(floor),
                s.median, s.lowest, s.highest, s.count);
  }
  for (const auto& [name, ms] : results.notes_ms) {
    if (name.starts_with("cost:")) std::printf("the application's cost: %-28s %10.2f ms\n", name.c_str() + 5, ms);
    else std::printf("page's own share: %-34s %10.2f ms\n", name.c_str(), ms);
  }
  for (const auto& [name, p] : results.peaks)
    std::printf("UI process's peak for one %s: +%.0f MiB for %.0f MiB of payloads (%.2f times)\n", name.c_str(),
                p.first, p.second, p.second > 0 ? p.first / p.second : 0.0);
  if (results.store_ms.empty()) {
    std::printf("the store alone was not measured: no verdict\n");
    return;
  }
  // The target: against the floor with the store's own time added, per pair.
  std::printf("\n%-35s %10s %8s %8s %8s %7s  %-9s %s\n", "case (against floor + store alone)", "store ms", "ratio",
              "lowest", "highest", "target", "verdict", "pairs");
  for (const char* name : kCases) {
    auto it = results.pairs.find(name);
    auto store = results.store_ms.find(name);
    if (it == results.pairs.end() || store == results.store_ms.end()) continue;
    std::vector<double> ratios;
    for (const auto& [step, block] : it->second) {
      auto a = block.median_ms.find("app"), f = block.median_ms.find("floor");
      if (a != block.median_ms.end() && f != block.median_ms.end())
        ratios.push_back(a->second / (f->second + store->second));
    }
    if (ratios.empty()) continue;
    const auto s = spread_of(ratios);
    std::printf("app/page/%-26s %10.2f %8.3f %8.3f %8.3f %7.2f  %-9s %zu\n", name, store->second, s.median, s.lowest,
                s.highest, kTarget, velmora::bench::verdict(s, kTarget), s.count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: app_throughput_bench PROGRAM FLOOR_PROGRAM FLOOR_EXTENSION_DIR PAGE_URL REPORT_FIFO\n");
    return 2;
  }
  Results results;
  if (!collect({argv[1]}, {argv[2], argv[4], argv[3]}, argv[5], results)) return 1;
  // Beside the application's database: the same file system, the same sync costs.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::filesystem::path dir = std::filesystem::path(data_home ? data_home : "/tmp") / "velmora-bench-store";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!measure_store(dir, results)) std::fprintf(stderr, "the store alone could not be measured\n");
  std::filesystem::remove_all(dir, ec);
  report(results);
  return 0;
}
