/*
 * Reads CLOCK_REALTIME; a failed call or a time before the epoch yields 0.
 */
#include <ctime>

#include "platform/clock.hpp"

namespace velmora::platform {

std::int64_t now_secs() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec);
}

}  // namespace velmora::platform
