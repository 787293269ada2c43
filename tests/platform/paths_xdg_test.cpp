/*
 * Checks how local_data_dir picks the data directory: an absolute XDG_DATA_HOME wins, otherwise
 * HOME with .local/share appended, and when neither gives an absolute path the call fails with
 * "unknown path". Each table row sets both variables through EnvVar objects, which put the old
 * environment back when they go out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/paths.hpp"

namespace {

using velmora::platform::local_data_dir;

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string at once, since a later setenv or unsetenv may
    // overwrite what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(XdgPaths, DataHomeThenHomeThenUnknown) {
  struct Case {
    const char* xdg_data_home;
    const char* home;
    const char* expected;  // nullptr: "unknown path"
  };
  const Case cases[] = {
      {"/data/home", "/home/u", "/data/home/app.velmora.planner"},
      {"/data/home/", "/home/u", "/data/home/app.velmora.planner"},
      {nullptr, "/home/u", "/home/u/.local/share/app.velmora.planner"},
      {"", "/home/u", "/home/u/.local/share/app.velmora.planner"},
      // A relative value is invalid by the XDG rules and ignored.
      {"relative/data", "/home/u", "/home/u/.local/share/app.velmora.planner"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"relative/data", "relative/home", nullptr},
  };
  for (const auto& c : cases) {
    EnvVar xdg("XDG_DATA_HOME", c.xdg_data_home);
    EnvVar home("HOME", c.home);
    auto dir = local_data_dir("app.velmora.planner");
    SCOPED_TRACE(std::string(c.xdg_data_home ? c.xdg_data_home : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << dir.error().message;
      EXPECT_EQ(dir->lexically_normal(), std::filesystem::path(c.expected));
    } else {
      // The streamed message is built only when the assertion fails, that is when dir holds a
      // value, so *dir is valid there.
      ASSERT_FALSE(dir.has_value()) << *dir;
      EXPECT_EQ(dir.error().message, "unknown path");
    }
  }
}

}  // namespace
