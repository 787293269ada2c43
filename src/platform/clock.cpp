/*
 * Gives the process one system clock, a function-local static that forwards to the platform's
 * now_secs.
 */
#include "platform/clock.hpp"

namespace velmora::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_secs() const override { return platform::now_secs(); }
};

}  // namespace

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

}  // namespace velmora::platform
