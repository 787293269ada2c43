/*
 * Drives update_thread_body through a scripted fake host and fake update service and checks the
 * exact order of host calls and log records it produces. A Script says what each step returns or
 * which step throws. FakeHost hands out a FakeService that writes into the same Seen, so both
 * append to one event list in call order. The fixture installs a log sink that checks each
 * record's origin and keeps its level and message, and it removes the sink after each test. Each
 * test runs the whole flow per Script and compares both lists with the expected ones.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "lib/update_flow.hpp"
#include "platform/log.hpp"

namespace velmora::app {
namespace {

using platform::log::Level;

// Scripted answers for one run. The defaults mean the updater is created, the check finds no
// update, the user declines, and install and restart succeed.
struct Script {
  bool updater_fails = false;
  platform::Result<std::optional<updater::Update>> check = std::optional<updater::Update>{};
  bool answer = false;
  platform::Result<void> install = {};
  platform::Result<void> restart = {};
  // The step that throws instead of answering: "updater", "check", "ask", "install",
  // "restart" or "notify".
  std::string throws = {};
  // Chooses what the step named by throws raises: std::bad_alloc, or otherwise a runtime_error
  // whose message names the step.
  bool throws_bad_alloc = false;
};

void maybe_throw(const Script& s, std::string_view step) {
  if (s.throws != step) return;
  if (s.throws_bad_alloc) throw std::bad_alloc();
  throw std::runtime_error("thrown by " + std::string(step));
}

// Keeps what the fakes did (events) and what the log sink received (records), each in arrival
// order.
struct Seen {
  std::vector<std::string> events;
  std::vector<std::string> records;
};

class FakeService : public updater::UpdateService {
 public:
  // Keeps references only. The Script belongs to the FakeHost that creates this service and Seen
  // belongs to the fixture, so both must outlive the service.
  FakeService(const Script& s, Seen& seen) : script_(s), seen_(seen) {}
  platform::Result<std::optional<updater::Update>> check() override {
    seen_.events.push_back("check");
    maybe_throw(script_, "check");
    return script_.check;
  }
  platform::Result<void> download_and_install(const updater::Update& u, const updater::ChunkCallback& chunk,
                                              const updater::FinishedCallback& finished) override {
    seen_.events.push_back("install " + u.version);
    // Both callbacks run before the scripted throw or result, so even a failing install calls
    // them.
    chunk(10, std::nullopt);  // the flow's callbacks do nothing
    finished();
    maybe_throw(script_, "install");
    return script_.install;
  }

 private:
  const Script& script_;
  Seen& seen_;
};

class FakeHost : public UpdateHost {
 public:
  FakeHost(Script s, Seen& seen) : script_(std::move(s)), seen_(seen) {}
  platform::Result<std::unique_ptr<updater::UpdateService>> updater() override {
    // The failed creation returns before the throw check, so updater_fails wins over throws ==
    // "updater". No FakeService exists then, and no event is recorded.
    if (script_.updater_fails) return platform::fail("no updater");
    maybe_throw(script_, "updater");
    return std::make_unique<FakeService>(script_, seen_);
  }
  bool ask(std::string_view message, std::string_view title, std::string_view ok, std::string_view cancel) override {
    // All four strings are recorded so a test can compare the whole dialog at once, as kAsk does.
    seen_.events.push_back("ask [" + std::string(message) + "] [" + std::string(title) + "] [" + std::string(ok) +
                           "] [" + std::string(cancel) + "]");
    maybe_throw(script_, "ask");
    return script_.answer;
  }
  void notify(std::string_view message, std::string_view title) override {
    seen_.events.push_back("notify [" + std::string(message) + "] [" + std::string(title) + "]");
    maybe_throw(script_, "notify");
  }
  platform::Result<void> restart() override {
    seen_.events.push_back("restart");
    maybe_throw(script_, "restart");
    return script_.restart;
  }

 private:
  Script script_;
  Seen& seen_;
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::set_max_level(Level::trace);
    // Every record must come from the update flow's source file and log target. Only warn and
    // error are told apart; any other level shows as "? ".
    platform::log::set_sink([this](const platform::log::Record& r) {
      EXPECT_EQ(r.target, "velmora_planner_lib");
      EXPECT_EQ(r.module, "velmora_planner_lib");
      EXPECT_TRUE(std::string_view(r.file).ends_with("src/lib/update_flow.cpp")) << r.file;
      EXPECT_GT(r.line, 0u);
      seen_.records.push_back(std::string(r.level == Level::warn ? "warn " : r.level == Level::error ? "error " : "? ") +
                              std::string(r.message));
    });
  }
  void TearDown() override {
    // Clearing the sink and turning logging off keeps the lambda, which captures this fixture,
    // from being called after the test ends.
    platform::log::set_sink({});
    platform::log::set_max_level(Level::off);
  }

  // Runs the flow to its end on this thread, so seen_ is complete when the call returns.
  void run(Script s) { update_thread_body(std::make_shared<FakeHost>(std::move(s), seen_)); }

  Seen seen_;
};

updater::Update update(std::string version) {
  updater::Update u;
  u.version = std::move(version);
  return u;
}

// The exact dialog expected for an offered 0.1.11: message, title, accept label and decline label,
// in the order FakeHost::ask records them.
const std::string kAsk =
    "ask [Velmora 0.1.11 is beschikbaar. Wil je de update nu installeren?] [Velmora-update beschikbaar] "
    "[Nu installeren] [Later]";

TEST_F(UpdateFlowTest, FailedCheckIsLoggedAndShowsNothing) {
  run({.check = platform::fail("boom")});
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"check"}));
  EXPECT_EQ(seen_.records, (std::vector<std::string>{"warn update check failed: boom"}));

  // Resetting seen_ lets one test run the flow twice. With updater_fails, no service exists, so
  // not even the check event appears.
  seen_ = {};
  run({.updater_fails = true});
  EXPECT_TRUE(seen_.events.empty());
  EXPECT_EQ(seen_.records, (std::vector<std::string>{"warn update check failed: no updater"}));
}

TEST_F(UpdateFlowTest, NoUpdateEndsQuietly) {
  run({});
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"check"}));
  EXPECT_TRUE(seen_.records.empty());
}

TEST_F(UpdateFlowTest, LaterDownloadsNothing) {
  run({.check = std::optional(update("0.1.11")), .answer = false});
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"check", kAsk}));
  EXPECT_TRUE(seen_.records.empty());
}

TEST_F(UpdateFlowTest, AcceptedUpdateInstallsAndRestarts) {
  run({.check = std::optional(update("0.1.11")), .answer = true});
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"check", kAsk, "install 0.1.11", "restart"}));
  EXPECT_TRUE(seen_.records.empty());
}

TEST_F(UpdateFlowTest, FailedInstallationIsLoggedAndNotified) {
  run({.check = std::optional(update("0.1.11")), .answer = true, .install = platform::fail("bad signature")});
  EXPECT_EQ(seen_.events,
            (std::vector<std::string>{
                "check", kAsk, "install 0.1.11",
                "notify [De update kon niet worden ge\xC3\xAFnstalleerd. Probeer het later opnieuw.] "
                "[Velmora-update mislukt]"}));
  EXPECT_EQ(seen_.records, (std::vector<std::string>{"error update installation failed: bad signature"}));
}

const std::string kNotify =
    "notify [De update kon niet worden ge\xC3\xAFnstalleerd. Probeer het later opnieuw.] [Velmora-update mislukt]";

// A restart that fails after a successful install is logged and notified exactly like a failed
// install.
TEST_F(UpdateFlowTest, FailedRestartIsAFailedInstallation) {
  run({.check = std::optional(update("0.1.11")), .answer = true,
       .restart = platform::fail("cannot start /opt/velmora: Permission denied")});
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"check", kAsk, "install 0.1.11", "restart", kNotify}));
  EXPECT_EQ(seen_.records,
            (std::vector<std::string>{"error update installation failed: cannot start /opt/velmora: Permission denied"}));
}

// Whatever a step throws ends as that step's failure: a failed check shows nothing,
// a failed installation or restart shows the notice, and the thread ends normally.
TEST_F(UpdateFlowTest, ThrownFailuresBecomeTheStepsOutcome) {
  struct Case {
    std::string throws;
    bool bad_alloc;
    std::vector<std::string> events;
    std::vector<std::string> records;
  };
  // Each case scripts a throw at one step, and the bad_alloc cases expect the text std::bad_alloc.
  // A throw from ask ends quietly with nothing logged. A throw from notify still leaves the error
  // record that was logged before the notice.
  const Case cases[] = {
      {"updater", false, {}, {"warn update check failed: thrown by updater"}},
      {"check", true, {"check"}, {"warn update check failed: std::bad_alloc"}},
      {"check", false, {"check"}, {"warn update check failed: thrown by check"}},
      {"ask", false, {"check", kAsk}, {}},
      {"install", true, {"check", kAsk, "install 0.1.11", kNotify}, {"error update installation failed: std::bad_alloc"}},
      {"restart", false,
       {"check", kAsk, "install 0.1.11", "restart", kNotify},
       {"error update installation failed: thrown by restart"}},
      {"notify", false,
       {"check", kAsk, "install 0.1.11", kNotify},
       {"error update installation failed: bad signature"}},
  };
  for (const auto& c : cases) {
    seen_ = {};
    Script s{.check = std::optional(update("0.1.11")), .answer = true, .throws = c.throws, .throws_bad_alloc = c.bad_alloc};
    // The notify case needs a failed install, because the notice appears only after a failure.
    if (c.throws == "notify") s.install = platform::fail("bad signature");
    run(std::move(s));
    EXPECT_EQ(seen_.events, c.events) << c.throws;
    EXPECT_EQ(seen_.records, c.records) << c.throws;
  }
}

TEST_F(UpdateFlowTest, NothingIsLoggedAtTheApplicationsLevel) {
  // Records reach the sink only up to the maximum level: off suppresses all of them, and error
  // suppresses the check's warning.
  platform::log::set_max_level(Level::off);
  run({.check = platform::fail("boom")});
  EXPECT_TRUE(seen_.records.empty());
  platform::log::set_max_level(Level::error);
  run({.check = platform::fail("boom")});
  EXPECT_TRUE(seen_.records.empty());  // a warning is above the error level
}

}  // namespace
}  // namespace velmora::app
