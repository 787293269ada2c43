/*
 * Checks RestartLimit, which decides after each web-process death whether the start page is loaded
 * again. With a limit of 3 and a one-minute window, a death is replaced unless it makes the third
 * death inside the window. After one refusal, every later death is refused too. Times are a
 * default-constructed time point plus seconds, so no real clock is read.
 */
#include "framework/restart_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::framework {
namespace {

using std::chrono::seconds;

TEST(RestartLimit, ReplacesUntilTooManyDeathsFallWithinTheWindow) {
  struct Case {
    const char* what;
    std::vector<int> deaths;  // seconds after the start
    std::vector<bool> replaced;
  } cases[] = {
      {"one death", {0}, {true}},
      {"third within a minute stops", {0, 10, 20}, {true, true, false}},
      {"third just inside the minute", {0, 1, 59}, {true, true, false}},
      {"deaths a minute apart go on", {0, 60, 120, 180}, {true, true, true, true}},
      {"a death a full minute ago is out", {0, 30, 60}, {true, true, true}},
      {"old deaths leave the window", {0, 30, 61, 70}, {true, true, true, false}},
      // Once stopped, it stays stopped: nothing would start a process to die again.
      {"stopped for good", {0, 1, 2, 500}, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RestartLimit limit(3, std::chrono::minutes(1));
    const RestartLimit::Clock::time_point start{};
    std::vector<bool> got;
    // Deaths are reported in order at their own times. An earlier death exactly 60 seconds back no
    // longer counts, which is why {0, 30, 60} replaces all three.
    for (int at : c.deaths) got.push_back(limit.replace_after_death(start + seconds(at)));
    EXPECT_EQ(got, c.replaced);
  }
}

// Every death is reported, the last one as the end of the page.
TEST(RestartLimit, ReportsEachDeathAndTheLimit) {
  RestartLimit limit(3, std::chrono::minutes(1));
  const RestartLimit::Clock::time_point start{};
  std::vector<RestartLimit::Outcome> got;
  for (int at : {0, 5, 10})
    got.push_back(limit.after_death(start + seconds(at), at ? "crashed" : "exceeded its memory limit"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].replace);
  EXPECT_EQ(got[0].line, "velmora: the web process exceeded its memory limit; loading the start page again");
  EXPECT_TRUE(got[1].replace);
  EXPECT_EQ(got[1].line, "velmora: the web process crashed; loading the start page again");
  EXPECT_FALSE(got[2].replace);
  EXPECT_EQ(got[2].line, "velmora: the web process crashed, too often within a minute; the page is not loaded again");
}

}  // namespace
}  // namespace velmora::framework
