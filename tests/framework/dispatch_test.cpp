/*
 * Tests that dispatch gives each command call exactly one answer, whatever its handler does:
 * answers, answers twice, declines, is absent, returns without answering, or throws. Failures are
 * answered as quoted strings naming the call, with the quote inside the name escaped. Also checks
 * that a very long name is cut short in that text, and that ManagedState keeps one value per type.
 */
#include "framework/dispatch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora::framework;

namespace {

struct Answer {
  bool ok;
  std::string text;
};

// A call whose answers are recorded, so a second answer would show.
struct RecordedCall {
  std::vector<Answer> answers;
  // The answer lambda captures this, so a RecordedCall must stay where it was built; moving or
  // copying it would leave answers recorded into the old object.
  CommandCall call;

  explicit RecordedCall(std::string name) {
    call.name = std::move(name);
    call.answer = AnswerChannel([this](bool ok, std::string text) { answers.push_back({ok, std::move(text)}); });
  }
};

TEST(Dispatch, EveryCallGetsExactlyOneAnswer) {
  struct Case {
    const char* what;
    CommandHandler handler;
    Answer expected;
  };
  // Where a handler answers before answering again or throwing, the first answer is expected to
  // stand.
  const Case cases[] = {
      {"answered and taken", [](ManagedState&, CommandCall& c) { return c.answer.resolve("42"), true; }, {true, "42"}},
      {"answered twice", [](ManagedState&, CommandCall& c) { return c.answer.resolve("1"), c.answer.resolve("2"), true; },
       {true, "1"}},
      {"not taken", [](ManagedState&, CommandCall&) { return false; }, {false, R"("Command desktop_x\"y not found")"}},
      {"no handler", CommandHandler(), {false, R"("Command desktop_x\"y not found")"}},
      {"taken, unanswered", [](ManagedState&, CommandCall&) { return true; },
       {false, R"("command desktop_x\"y returned without an answer")"}},
      {"throws", [](ManagedState&, CommandCall&) -> bool { throw std::runtime_error("boom"); },
       {false, R"("command desktop_x\"y failed: boom")"}},
      {"throws a non-exception", [](ManagedState&, CommandCall&) -> bool { throw 7; },
       {false, R"("command desktop_x\"y failed")"}},
      {"answers, then throws", [](ManagedState&, CommandCall& c) -> bool { c.answer.resolve("null"); throw 7; },
       {true, "null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManagedState state;
    RecordedCall recorded("desktop_x\"y");
    dispatch(c.handler, state, recorded.call);
    // One answer in every case, so a second resolve or a throw after answering must not add
    // another.
    ASSERT_EQ(recorded.answers.size(), 1u);
    EXPECT_EQ(recorded.answers[0].ok, c.expected.ok);
    EXPECT_EQ(recorded.answers[0].text, c.expected.text);
  }
}

TEST(Dispatch, NotFoundNamesALongNameByItsHead) {
  const std::string name(std::size_t{1} << 20, 'n');
  ManagedState state;
  RecordedCall recorded(name);
  dispatch(CommandHandler(), state, recorded.call);
  ASSERT_EQ(recorded.answers.size(), 1u);
  // A 1048576-character name is cut to its first 4096 characters plus an ellipsis.
  EXPECT_EQ(recorded.answers[0].text, "\"Command " + std::string(4096, 'n') + "\u2026 not found\"");
}

}  // namespace

namespace {

TEST(ManagedStateTest, OneValuePerTypeFoundByType) {
  ManagedState state;
  EXPECT_EQ(state.try_get<int>(), nullptr);
  EXPECT_TRUE(state.manage(std::make_unique<int>(1)));
  // A second value of a type already held is refused, and the first value (1) is kept.
  EXPECT_FALSE(state.manage(std::make_unique<int>(2)));
  EXPECT_TRUE(state.manage(std::make_unique<std::string>("s")));
  ASSERT_NE(state.try_get<int>(), nullptr);
  EXPECT_EQ(*state.try_get<int>(), 1);
  EXPECT_EQ(*state.try_get<std::string>(), "s");
  // Lookup is by exact type: the int held does not answer a request for long.
  EXPECT_EQ(state.try_get<long>(), nullptr);
}

}  // namespace
