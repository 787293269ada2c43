#include "platform/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <system_error>
#include <utility>

namespace velmora::platform {
namespace {

// A connection reads the file's header, and so finds its log, only in its first
// transaction; until then a checkpoint over it does nothing.
bool opens_log(const Database& db) {
  auto st = db.prepare("pragma journal_mode");
  if (!st) return false;
  auto mode = st->next<std::string_view>();
  return mode && *mode && **mode == "wal";
}

std::unique_ptr<WalCheckpointer> keep_auto_checkpoint(sqlite3* db) {
  sqlite3_wal_autocheckpoint(db, WAL_CHECKPOINT_FRAMES);
  return nullptr;
}

}  // namespace

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(Database& db, const std::string& path) {
  auto own = Database::open(path);
  if (!own || !opens_log(*own)) return keep_auto_checkpoint(db.handle());
  std::unique_ptr<WalCheckpointer> self(new WalCheckpointer(std::move(*own), db.handle()));
  try {
    self->thread_ = std::thread([checkpointer = self.get()] { checkpointer->run(); });
  } catch (const std::system_error&) {
    return keep_auto_checkpoint(db.handle());
  }
  // Replaces SQLite's auto-checkpoint, which is a wal hook too.
  sqlite3_wal_hook(db.handle(), &WalCheckpointer::on_commit, self.get());
  return self;
}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(db_, WAL_CHECKPOINT_FRAMES);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// Runs on the committing thread, after the commit, with the write lock released.
int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int frames) {
  if (frames >= WAL_CHECKPOINT_FRAMES) static_cast<WalCheckpointer*>(self)->wake();
  return SQLITE_OK;
}

void WalCheckpointer::wake() {
  {
    std::lock_guard lock(mutex_);
    due_ = true;
  }
  wake_.notify_one();
}

void WalCheckpointer::hold_for_testing(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  wake_.notify_one();
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || (due_ && !held_); });
    if (stopping_) return;
    due_ = false;
    lock.unlock();
    // A passive checkpoint waits for no reader or writer; what it leaves behind, the
    // next wake-up takes.
    sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

}  // namespace velmora::platform
