/*
 * Converts the system FILETIME, counted in 100 ns ticks since 1601, to whole seconds since 1970.
 */
#include <windows.h>

#include "platform/clock.hpp"

namespace velmora::platform {

namespace {
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochOffset = 116444736000000000LL;
}  // namespace

std::int64_t now_secs() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Times before 1970 read 0 rather than a negative count.
  if (ticks < kEpochOffset) return 0;
  return (ticks - kEpochOffset) / 10000000LL;
}

}  // namespace velmora::platform
