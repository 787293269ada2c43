// A writer killed with SIGKILL at random moments loses nothing it acknowledged and
// leaves nothing half-written: the child reports each acknowledged cache put and
// outbox enqueue through a pipe, the parent kills it, reopens the store and checks the
// file and every row of the round.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "desktop_store/scope.hpp"
#include "desktop_store/store_fixture.hpp"

namespace velmora::store::testing {
namespace {

constexpr int kOpsPerRound = 120;  // 80 puts and 40 enqueues: within both namespace limits
constexpr int kKillsWanted = 200;

// Each round writes into a namespace of its own.
std::string round_namespace(int round) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%08x-0000-0000-0000-000000000000:00000000-0000-0000-0000-%012x", round, round);
  return buf;
}

bool is_enqueue(int op) { return op % 3 == 2; }
// Action identifiers are unique across namespaces, so they carry the round.
std::string op_name(int round, int op) {
  return (is_enqueue(op) ? "a-" : "k-") + std::to_string(round) + "-" + std::to_string(op);
}
int op_of(std::string_view name) { return std::stoi(std::string(name.substr(name.rfind('-') + 1))); }

// Payloads of very different sizes, so that kills land inside multi-page writes too.
std::string payload_of(int op) {
  static constexpr std::size_t kSizes[] = {0, 1, 300, 5000, 40000};
  std::string p = "op " + std::to_string(op) + " ";
  p.resize(p.size() + kSizes[op % 5], static_cast<char>('a' + op % 26));
  return p;
}

// Child: opens the store and writes until done, acknowledging each success.
[[noreturn]] void run_writer(const std::filesystem::path& dir, platform::CredentialStore& credentials, int round,
                             int ack_fd) {
  platform::FixedClock clock(kStartTime + round);
  auto store = DesktopStore::open(dir, credentials, clock);
  if (!store) _exit(3);
  const std::string ns = round_namespace(round);
  for (int op = 0; op < kOpsPerRound; ++op) {
    const bool ok = is_enqueue(op)
                        ? (*store)->outbox_enqueue(ns, op_name(round, op), "task.update", payload_of(op)).has_value()
                        : (*store)->cache_put(ns, op_name(round, op), payload_of(op), std::nullopt).has_value();
    if (!ok) _exit(4);
    const std::int32_t ack = op;
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) _exit(5);
  }
  _exit(0);
}

std::vector<std::string> names_in(RawDb& raw, std::string_view table, std::string_view column, std::string_view ns) {
  const std::string list = raw.text("select coalesce(group_concat(" + std::string(column) + ", ' '), '') from " +
                                    std::string(table) + " where namespace='" + scope_hash(ns) + "'");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    auto end = list.find(' ', start);
    if (end == std::string::npos) end = list.size();
    out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A killed process loses none of the writes the kernel took from it, on any file
// system; memory-backed files spare the run hundreds of disk flushes.
std::filesystem::path scratch_parent() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (scratch_parent() / "velmora-crash-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(CrashSafety, KilledWritersLoseNoAcknowledgedWrite) {
  ScratchDir dir;
  platform::MemoryCredentialStore credentials;
  {
    auto first = DesktopStore::open(dir.path(), credentials);
    ASSERT_TRUE(first) << first.error().message;
  }
  std::mt19937 rng(std::random_device{}());
  int kills = 0;
  for (int round = 0; kills < kKillsWanted; ++round) {
    ASSERT_LT(round, 2 * kKillsWanted) << "too few writers were still running when killed";
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_writer(dir.path(), credentials, round, fds[1]);
    }
    ::close(fds[1]);

    // Kill after a random number of acknowledgements plus a random pause, so that the
    // moments spread over the whole run, opening included.
    const int kill_after = std::uniform_int_distribution<int>(0, kOpsPerRound - 1)(rng);
    int acked = 0;
    std::int32_t ack = 0;
    while (acked < kill_after && ::read(fds[0], &ack, sizeof ack) == sizeof ack) {
      ASSERT_EQ(ack, acked);
      ++acked;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Acknowledgements written before the kill are still in the pipe.
    while (::read(fds[0], &ack, sizeof ack) == sizeof ack) {
      ASSERT_EQ(ack, acked);
      ++acked;
    }
    ::close(fds[0]);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed with status " << status;
      ASSERT_EQ(acked, kOpsPerRound);
    }

    auto store = DesktopStore::open(dir.path(), credentials);
    ASSERT_TRUE(store) << store.error().message;
    RawDb raw(dir.path() / DATABASE_FILE_NAME);
    ASSERT_EQ(raw.text("pragma integrity_check"), "ok");

    // Every acknowledged write is there; besides them only the one write in flight at
    // the kill may have landed. Every row present opens to exactly what was written.
    const std::string ns = round_namespace(round);
    std::set<std::string> present;
    for (const auto& key : names_in(raw, "cache_items", "cache_key", ns)) present.insert(key);
    for (const auto& id : names_in(raw, "mutation_outbox", "action_id", ns)) present.insert(id);
    for (int op = 0; op < acked; ++op) ASSERT_TRUE(present.count(op_name(round, op))) << op_name(round, op) << " was lost";
    for (const auto& name : present) {
      const int op = op_of(name);
      ASSERT_LE(op, acked) << name << " was never written";
      ASSERT_EQ(name, op_name(round, op));
      if (!is_enqueue(op)) {
        auto item = (*store)->cache_get(ns, name);
        ASSERT_TRUE(item) << name << ": " << item.error().message;
        ASSERT_TRUE(item->has_value());
        ASSERT_TRUE((*item)->payload == payload_of(op)) << name;
      }
    }
    auto pending = (*store)->outbox_pending(ns);
    ASSERT_TRUE(pending) << pending.error().message;
    std::size_t enqueued = 0;
    for (const auto& name : present) enqueued += name[0] == 'a';
    ASSERT_EQ(pending->size(), enqueued);
    for (const auto& item : *pending) {
      ASSERT_TRUE(item.payload == payload_of(op_of(item.action_id))) << item.action_id;
      ASSERT_EQ(item.attempts, 0);
    }
    // Keeps the file small; the next round's writer starts from a cleared namespace.
    ASSERT_TRUE((*store)->cache_clear_scope(ns));
  }
}

}  // namespace
}  // namespace velmora::store::testing
