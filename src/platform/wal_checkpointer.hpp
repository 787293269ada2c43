// Checkpoints of a write-ahead-log database on a thread of its own, so that a commit
// returns once its frames are synced into the log instead of also copying the whole log
// back into the database file.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/sqlite.hpp"

namespace velmora::platform {

// SQLite's own auto-checkpoint threshold: frames (pages) in the log after a commit.
inline constexpr int WAL_CHECKPOINT_FRAMES = 1000;

class WalCheckpointer {
 public:
  // Takes the checkpoints off `db`, a connection in WAL mode to the file at `path`: a
  // commit that leaves WAL_CHECKPOINT_FRAMES or more frames in the log wakes the thread,
  // which runs a passive checkpoint over a connection of its own. Wake-ups during a run
  // make one more run; a busy or failed run waits for the next wake-up. When that
  // connection or the thread cannot be had, `db` keeps SQLite's auto-checkpoint and the
  // result is null. `db`'s connection (it may move) must outlive the result.
  static std::unique_ptr<WalCheckpointer> start(Database& db, const std::string& path);

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  // Gives `db` back its auto-checkpoint, joins the thread (after a run in progress) and
  // closes the thread's connection. Not while `db` is in use.
  ~WalCheckpointer();

  // Test hook: while held, wake-ups are remembered but no checkpoint runs.
  void hold_for_testing(bool held);

 private:
  WalCheckpointer(Database own, sqlite3* db) : own_(std::move(own)), db_(db) {}
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void wake();
  void run();

  Database own_;  // used only on the thread
  sqlite3* db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool held_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmora::platform
