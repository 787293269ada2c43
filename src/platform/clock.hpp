// Wall-clock time in whole seconds since the Unix epoch; injectable for tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::platform {

// Seconds since 1970-01-01T00:00:00Z, fraction cut off; a clock before the epoch reads 0.
// Not monotonic: setting the system time moves it.
std::int64_t now_secs();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_secs() const = 0;

  // The system wall clock. Thread-safe; lives for the whole process.
  static const Clock& system();
};

// A clock that reads what the test sets. Thread-safe.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t now = 1'700'000'000) : now_(now) {}
  std::int64_t now_secs() const override { return now_.load(); }
  void set(std::int64_t now) { now_.store(now); }
  void advance(std::int64_t secs) { now_.fetch_add(secs); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace velmora::platform
