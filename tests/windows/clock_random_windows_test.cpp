#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <chrono>
#include <vector>

#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace {

using velmora::platform::Clock;
using velmora::platform::now_secs;
using velmora::platform::random_bytes;

std::int64_t reference_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(WindowsClock, NowSecsIsUnixSecondsOfTheWallClock) {
  const std::int64_t before = reference_secs();
  const std::int64_t ours = now_secs();
  const std::int64_t system = Clock::system().now_secs();
  const std::int64_t after = reference_secs();
  // Whole seconds since 1970, not 100-ns ticks since 1601 or milliseconds.
  EXPECT_GE(ours, before);
  EXPECT_LE(ours, after);
  EXPECT_GE(system, ours);
  EXPECT_LE(system, after);
}

TEST(WindowsRandom, FillsEveryByteFromTheSystemSource) {
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));

  // A buffer filled in full: every byte value shows up, the tail included.
  std::vector<std::uint8_t> big(1 << 16, 0);
  random_bytes(big);
  std::bitset<256> seen;
  for (auto v : big) seen.set(v);
  EXPECT_EQ(seen.count(), 256u);
  std::bitset<256> tail;
  for (std::size_t i = big.size() - 4096; i < big.size(); ++i) tail.set(big[i]);
  EXPECT_GT(tail.count(), 200u);

  random_bytes({});  // nothing to fill is fine
}

}  // namespace
