/*
 * Keeps the maximum level in an atomic and the sink in a shared pointer guarded by a mutex. write
 * checks the level, then copies the sink pointer under the lock and calls the sink after releasing
 * it. A sink that logs therefore does not deadlock, and a sink replaced meanwhile lives until the
 * calls already holding it return.
 */
#include "platform/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace velmora::platform::log {
namespace {

// Because this starts at off, enabled is false for every level until set_max_level raises it.
std::atomic<Level> g_max_level{Level::off};

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// Shared so a sink replaced during a write stays alive until that write ends.
std::shared_ptr<const Sink>& sink_slot() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

}  // namespace

void set_max_level(Level level) { g_max_level.store(level, std::memory_order_relaxed); }

Level max_level() { return g_max_level.load(std::memory_order_relaxed); }

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(next);
}

bool enabled(Level level) {
  // off is never enabled, even as a record's level. With a maximum of warn, error (1) and warn (2)
  // pass, but info (3) does not.
  return level != Level::off && static_cast<int>(level) <= static_cast<int>(max_level());
}

void write(const Record& record) {
  if (!enabled(record.level)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) (*sink)(record);
}

}  // namespace velmora::platform::log
