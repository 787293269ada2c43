/*
 * Checks the updater's version parser and its newer-than rule using tables of literal inputs with
 * expected outcomes. Each parse case only checks whether a value comes back. One valid string is
 * also checked field by field and round-tripped through to_string. The comparison cases parse both
 * strings first and stop on a parse failure. Then they check is_newer(release, running), which
 * covers core numbers, pre-release order and build-metadata order.
 */
#include <gtest/gtest.h>

#include "updater/version.hpp"

namespace velmora::updater {
namespace {

TEST(VersionTest, ParsesStrictSemverAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rejected cases cover a missing or extra core part, leading zeros in a core or numeric
  // pre-release identifier, an empty identifier, a prefix or trailing space, and a core number of
  // 2^64, one past the unsigned 64-bit range.
  const Case cases[] = {
      {"0.1.10", true},         {"1.2.3-rc.1", true},      {"1.2.3+build.5", true},
      {"1.2.3-alpha-1.0+b-7", true}, {"1.0.0+001", true},   {"1.2", false},
      {"1.2.3.4", false},       {"01.2.3", false},         {"1.2.3-01", false},
      {"1.2.3-", false},        {"1.2.3+", false},         {"1.2.3-a..b", false},
      {"v1.2.3", false},        {"1.2.3 ", false},         {"", false},
      {"1.2.x", false},         {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
  }
  // Hyphens stay inside an identifier: only dots split pre-release and build parts, so "alpha-1.0"
  // gives two identifiers.
  auto v = parse_version("1.2.3-alpha-1.0+b-7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"alpha-1", "0"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"b-7"}));
  EXPECT_EQ(v->to_string(), "1.2.3-alpha-1.0+b-7");
}

TEST(VersionTest, NewerRuleIncludesBuildMetadata) {
  struct Case {
    const char* release;
    const char* running;
    bool newer;
  };
  // Build metadata decides order, so "0.1.10+2" beats "0.1.10", while a pre-release stays below
  // its release even when it has build metadata.
  const Case cases[] = {
      {"0.1.10", "0.1.10", false},
      {"0.1.11", "0.1.10", true},
      {"0.1.9", "0.1.10", false},
      {"0.2.0", "0.1.10", true},
      {"1.0.0", "0.99.99", true},
      {"0.1.10+2", "0.1.10", true},
      {"0.1.10", "0.1.10+2", false},
      {"0.1.11-beta.1", "0.1.10", true},
      {"0.1.10-rc.1", "0.1.10", false},
      {"0.1.10-rc.1+5", "0.1.10", false},
      // pre-release precedence
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0", "1.0.0-rc.1", true},
      // build metadata: identifier by identifier
      {"1.0.0+10", "1.0.0+9", true},
      {"1.0.0+a", "1.0.0+9", true},
      {"1.0.0+9", "1.0.0+a", false},
      {"1.0.0+b", "1.0.0+a", true},
      {"1.0.0+a.1", "1.0.0+a", true},
      {"1.0.0+a", "1.0.0+a", false},
      {"1.0.0+2", "1.0.0-rc.1+9", true},
      // build metadata: numeric identifiers by value, leading zeros ignored
      {"1.0.0+01", "1.0.0+1", false},
      {"1.0.0+1", "1.0.0+01", false},
      {"1.0.0+0", "1.0.0+000", false},
      {"1.0.0+000", "1.0.0+0", false},
      {"1.0.0+002", "1.0.0+10", false},
      {"1.0.0+10", "1.0.0+002", true},
      {"1.0.0+01.b", "1.0.0+1.a", true},
      {"1.0.0+1.a", "1.0.0+01.b", false},
      {"1.0.0+01.0", "1.0.0+1", true},
      {"1.0.0+0100000000000000000000", "1.0.0+99999999999999999999", true},
      {"1.0.0+99999999999999999999", "1.0.0+0100000000000000000000", false},
  };
  // ASSERT aborts the whole test on the first unparsable pair, since dereferencing an empty result
  // would be undefined.
  for (const auto& c : cases) {
    auto a = parse_version(c.release);
    auto b = parse_version(c.running);
    ASSERT_TRUE(a && b) << c.release << " " << c.running;
    EXPECT_EQ(is_newer(*a, *b), c.newer) << c.release << " against " << c.running;
  }
}

}  // namespace
}  // namespace velmora::updater
