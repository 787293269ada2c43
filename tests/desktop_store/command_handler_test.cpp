/*
 * Tests desktop_command_handler, which takes a command by exact name, reads its arguments from the
 * call body and answers once through the call's AnswerChannel with the DesktopStore's result as
 * JSON. The fixture moves the store into a ManagedState, and each helper builds a CommandCall,
 * runs the handler directly and records what the channel received. Several tests poison the
 * store's database lock first, so any call that reaches the store is answered with the lock's
 * message; an argument error in its place shows the call was rejected before the store. Other
 * tests check that store messages pass through unchanged, the JSON form of each answer, and
 * answers split into a skeleton and texts. They also check that payloads come back byte for byte
 * after a JSON round trip.
 */
#include "desktop_store/command_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_store/store_fixture.hpp"
#include "framework/dispatch.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace velmora::store::testing {
namespace {

namespace json = platform::json;
using framework::CommandBody;
using framework::CommandCall;
using framework::RawBytes;

// What one call produced: whether the handler took the name, how many answers the channel
// received, and the flag and text of the last answer.
struct Reply {
  bool taken = false;
  std::size_t answers = 0;
  bool ok = false;
  std::string text;  // the JSON text of the answer
};

// Fills "@NS" with the valid namespace kNsA.
std::string with_ns(std::string text) {
  // Every occurrence is replaced, and each search starts again from the beginning of the text.
  for (auto at = text.find("@NS"); at != std::string::npos; at = text.find("@NS")) text.replace(at, 3, kNsA);
  return text;
}

// Quotes and escapes text as a JSON string literal, the form a rejection's message takes in the
// answer text, so expected errors can be compared with Reply::text directly.
std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// These are the nine commands that read arguments. desktop_offline_accounts reads none, so tests
// that need it append it separately.
const std::string kArgCommands[] = {
    "desktop_cache_get",        "desktop_cache_put",         "desktop_cache_clear_scope",
    "desktop_outbox_enqueue",   "desktop_outbox_pending",    "desktop_outbox_succeeded",
    "desktop_outbox_failed",    "desktop_offline_configure", "desktop_offline_unlock",
};

class CommandHandlerTest : public StoreTest {
 protected:
  // manage() takes ownership of the fixture's store_, so after SetUp the tests reach the managed
  // instance through `store`.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(state_.manage(std::move(store_)));
    store = state_.try_get<DesktopStore>();
  }

  // The answer lambda captures `reply` by reference. The check right after the call therefore
  // requires the handler to answer before it returns, and exactly once, whenever it takes the
  // name.
  Reply call(std::string name, CommandBody body) {
    Reply reply;
    CommandCall c;
    c.name = std::move(name);
    c.body = std::move(body);
    c.answer = framework::AnswerChannel([&reply](bool ok, std::string text) {
      ++reply.answers;
      reply.ok = ok;
      reply.text = std::move(text);
    });
    // The handler's return value says whether it took the command. A name it does not take is left
    // for the framework to answer.
    reply.taken = desktop_command_handler(state_, c);
    if (reply.taken) {
      EXPECT_EQ(reply.answers, 1u) << c.name;
    }
    return reply;
  }

  // A call with a JSON body; "@NS" in the body stands for a valid namespace.
  Reply call(std::string name, std::string_view body_json) {
    // The "@NS" marker is substituted before parsing, so bodies written in the tests stay
    // readable.
    auto body = json::parse(with_ns(std::string(body_json)));
    EXPECT_TRUE(body) << body_json;
    return call(std::move(name), CommandBody(std::move(*body)));
  }

  // Expects success and returns the answer text, so a test can compare the JSON result directly.
  std::string ok(std::string name, std::string_view body_json) {
    Reply r = call(name, body_json);
    EXPECT_TRUE(r.ok) << name << " " << body_json << " -> " << r.text;
    return r.text;
  }

  // Expects failure and returns the rejection text, which is a JSON string literal.
  std::string rejected(std::string name, std::string_view body_json) {
    Reply r = call(name, body_json);
    EXPECT_FALSE(r.ok) << name << " " << body_json << " -> " << r.text;
    return r.text;
  }

  framework::ManagedState state_;
  // This is a non-owning pointer into state_, set in SetUp, used to poison the lock of the
  // instance the handler actually sees.
  DesktopStore* store = nullptr;
};

TEST_F(CommandHandlerTest, OtherNamesAreLeftToTheFramework) {
  // Only the exact name is taken. Surrounding spaces, other letter case, a shorter or longer name
  // and hyphens all miss. The last name is 18 bytes: the 17 of the command plus an embedded NUL,
  // so the comparison must use the full length.
  const std::string names[] = {"", "desktop_cache_get ", " desktop_cache_get", "Desktop_cache_get",
                               "DESKTOP_CACHE_GET", "desktop_cache", "desktop_cache_get_all", "desktop-cache-get",
                               std::string("desktop_cache_get\0", 18)};
  for (const auto& name : names) {
    Reply r = call(name, "{}");
    EXPECT_FALSE(r.taken) << name;
    EXPECT_EQ(r.answers, 0u) << name;
  }

  // Through framework::dispatch, a name the handler does not take gets the framework's own
  // not-found answer. This name is one letter longer than a real command.
  std::vector<std::string> answers;
  CommandCall c;
  c.name = "desktop_cache_gets";
  c.answer = framework::AnswerChannel([&](bool, std::string text) { answers.push_back(std::move(text)); });
  framework::dispatch(desktop_command_handler, state_, c);
  EXPECT_EQ(answers, std::vector<std::string>{R"("Command desktop_cache_gets not found")"});
}

// Without a managed store, every command, the argument-free listing included, is taken and
// rejected with the framework's state message. The body is raw bytes, which would otherwise fail
// argument reading, so the state lookup must come before any argument is read.
TEST(CommandHandlerWithoutStore, RejectsEveryCommandBeforeReadingArguments) {
  framework::ManagedState empty;
  std::vector<std::string> names(std::begin(kArgCommands), std::end(kArgCommands));
  names.push_back("desktop_offline_accounts");
  for (const auto& name : names) {
    std::vector<std::pair<bool, std::string>> answers;
    CommandCall c;
    c.name = name;
    c.body = RawBytes{{1, 2, 3}};
    c.answer = framework::AnswerChannel([&](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); });
    // The handler returns true even though it fails, because the name is one of its commands.
    EXPECT_TRUE(desktop_command_handler(empty, c));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].first);
    EXPECT_EQ(answers[0].second, json_string("state not managed for field `store` on command `" + name +
                                             "`. Register the state with ManagedState::manage() before the "
                                             "command is called."));
  }
}

// The database lock is poisoned, so a call that reached the store would be answered
// with the lock's message instead.
TEST_F(CommandHandlerTest, UnreadableArgumentsRejectTheCallBeforeTheStore) {
  store->poison_database_lock_for_testing();
  struct Case {
    const char* command;
    const char* body;
    const char* key;
    std::string detail;
  };
  // Keys are matched exactly, so cache_key or Namespace counts as missing. A body that is not an
  // object (array, string, null) reports its first key as missing. The number cases show how the
  // reader classifies values: 9223372036854775808 through 18446744073709551615 are integers out of
  // i64 range ("invalid value"). 18446744073709551616 and -9223372036854775809 are floating point,
  // the latter printed as -9223372036854775808.0. 1.0, 1e3 and -0 are floating point too, so they
  // are refused.
  const Case cases[] = {
      {"desktop_cache_get", R"({"namespace":"@NS","cache_key":"k"})", "cacheKey",
       "command desktop_cache_get missing required key cacheKey"},
      {"desktop_cache_get", R"({"Namespace":"@NS","cacheKey":"k"})", "namespace",
       "command desktop_cache_get missing required key namespace"},
      {"desktop_cache_get", R"(["@NS","k"])", "namespace", "command desktop_cache_get missing required key namespace"},
      {"desktop_outbox_pending", R"("@NS")", "namespace",
       "command desktop_outbox_pending missing required key namespace"},
      {"desktop_cache_clear_scope", "null", "namespace",
       "command desktop_cache_clear_scope missing required key namespace"},
      {"desktop_cache_get", R"({"namespace":null,"cacheKey":"k"})", "namespace",
       "invalid type: null, expected a string"},
      {"desktop_cache_get", R"({"namespace":true,"cacheKey":"k"})", "namespace",
       "invalid type: boolean `true`, expected a string"},
      {"desktop_cache_get", R"({"namespace":"@NS","cacheKey":5})", "cacheKey",
       "invalid type: integer `5`, expected a string"},
      {"desktop_cache_get", R"({"namespace":"@NS","cacheKey":-5})", "cacheKey",
       "invalid type: integer `-5`, expected a string"},
      {"desktop_cache_get", R"({"namespace":"@NS","cacheKey":1.5})", "cacheKey",
       "invalid type: floating point `1.5`, expected a string"},
      {"desktop_cache_get", R"({"namespace":"@NS","cacheKey":["k"]})", "cacheKey",
       "invalid type: sequence, expected a string"},
      {"desktop_cache_get", R"({"namespace":"@NS","cacheKey":{"k":1}})", "cacheKey",
       "invalid type: map, expected a string"},
      // The first fault in the table's order wins.
      {"desktop_cache_get", R"({"namespace":1,"cacheKey":2})", "namespace",
       "invalid type: integer `1`, expected a string"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","expiresAt":1.5})", "payload",
       "command desktop_cache_put missing required key payload"},
      {"desktop_outbox_enqueue", R"({"namespace":"@NS","actionId":"a","payload":"p"})", "mutationType",
       "command desktop_outbox_enqueue missing required key mutationType"},
      {"desktop_outbox_succeeded", R"({"namespace":"@NS","actionid":"a"})", "actionId",
       "command desktop_outbox_succeeded missing required key actionId"},
      {"desktop_outbox_failed", R"({"namespace":"@NS","actionId":"a"})", "message",
       "command desktop_outbox_failed missing required key message"},
      {"desktop_offline_configure", R"({"namespace":"@NS","label":7,"password":"secret-pw"})", "label",
       "invalid type: integer `7`, expected a string"},
      {"desktop_offline_unlock", R"({"namespace":"@NS"})", "password",
       "command desktop_offline_unlock missing required key password"},
      // expiresAt: anything but an integer in the signed 64-bit range, absent or null.
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":9223372036854775808})",
       "expiresAt", "invalid value: integer `9223372036854775808`, expected i64"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":18446744073709551615})",
       "expiresAt", "invalid value: integer `18446744073709551615`, expected i64"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":18446744073709551616})",
       "expiresAt", "invalid type: floating point `18446744073709551616.0`, expected i64"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":-9223372036854775809})",
       "expiresAt", "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":1.0})", "expiresAt",
       "invalid type: floating point `1.0`, expected i64"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":1e3})", "expiresAt",
       "invalid type: floating point `1000.0`, expected i64"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":-0})", "expiresAt",
       "invalid type: floating point `-0.0`, expected i64"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":"1700000000"})",
       "expiresAt", R"(invalid type: string "1700000000", expected i64)"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":"a\"b\\c\n\u0001"})",
       "expiresAt", R"(invalid type: string "a\"b\\c\n\u0001", expected i64)"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":false})", "expiresAt",
       "invalid type: boolean `false`, expected i64"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":[1]})", "expiresAt",
       "invalid type: sequence, expected i64"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":{}})", "expiresAt",
       "invalid type: map, expected i64"},
      // Arguments are read before the store checks the namespace.
      {"desktop_cache_put", R"({"namespace":"bad","cacheKey":"k","payload":"p","expiresAt":1.5})", "expiresAt",
       "invalid type: floating point `1.5`, expected i64"},
  };
  // Each expected answer is the framework's "invalid args `key` for command `name`: detail"
  // message, quoted as a JSON string. The store never sees the call, because the lock is poisoned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(rejected(c.command, c.body), json_string(std::string("invalid args `") + c.key + "` for command `" +
                                                       c.command + "`: " + c.detail));
  }
}

// A wrong-typed value as long as a call is named by its head, as names and keys are:
// never cut inside a character, escaped in the detail and once more in the rejection,
// and no longer for a value that escapes to six times its size.
TEST_F(CommandHandlerTest, AWrongTypedValueIsNamedByItsHead) {
  const std::size_t head = platform::kMaxQuotedBytes;
  std::string escaped_head;
  for (std::size_t i = 0; i < head; ++i) escaped_head += "\\u0001";
  struct Case {
    const char* what;
    std::string value;  // the member's text
    std::string named;  // how the detail names it
  } cases[] = {
      {"a long text", std::string(head, 'x') + "tail", std::string(head, 'x') + "\u2026"},
      {"controls, escaped to six times their size", std::string(1 << 20, '\x01'), escaped_head + "\u2026"},
      {"a character across the cut", std::string(head - 1, 'x') + "\xc3\xa9" + std::string(head, 'y'),
       std::string(head - 1, 'x') + "\u2026"},
      {"exactly the head", std::string(head, 'x'), std::string(head, 'x')},
  };
  store->poison_database_lock_for_testing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = R"({"namespace":"@NS","cacheKey":"k","payload":"p","expiresAt":)";
    platform::json::write_string(body, c.value);
    body += "}";
    const std::string got = rejected("desktop_cache_put", body);
    EXPECT_EQ(got, json_string("invalid args `expiresAt` for command `desktop_cache_put`: invalid type: string \"" +
                               c.named + "\", expected i64"));
    // A control byte becomes 6 characters in the detail and 7 in the answer, because the
    // rejection's own JSON escaping doubles the backslash. The 1 MiB case must therefore stay
    // under 7*head plus room for the fixed message text.
    EXPECT_LT(got.size(), 7 * head + 200);
  }
}

// The arguments of each command in the order they are read, with values the store takes.
struct Signature {
  std::string command;
  std::vector<std::pair<std::string, std::string>> args;  // key, JSON value
};
// Every value is one the store would accept; expiresAt's 5 is the only non-string value. A
// rejection can then only come from the key a test deliberately breaks.
const Signature kSignatures[] = {
    {"desktop_cache_get", {{"namespace", R"("@NS")"}, {"cacheKey", R"("k")"}}},
    {"desktop_cache_put", {{"namespace", R"("@NS")"}, {"cacheKey", R"("k")"}, {"payload", R"("p")"}, {"expiresAt", "5"}}},
    {"desktop_cache_clear_scope", {{"namespace", R"("@NS")"}}},
    {"desktop_outbox_enqueue",
     {{"namespace", R"("@NS")"}, {"actionId", R"("a")"}, {"mutationType", R"("t")"}, {"payload", R"("p")"}}},
    {"desktop_outbox_pending", {{"namespace", R"("@NS")"}}},
    {"desktop_outbox_succeeded", {{"namespace", R"("@NS")"}, {"actionId", R"("a")"}}},
    {"desktop_outbox_failed", {{"namespace", R"("@NS")"}, {"actionId", R"("a")"}, {"message", R"("m")"}}},
    {"desktop_offline_configure", {{"namespace", R"("@NS")"}, {"label", R"("l")"}, {"password", R"("password")"}}},
    {"desktop_offline_unlock", {{"namespace", R"("@NS")"}, {"password", R"("password")"}}},
};

// With the arguments before key K readable and every one from K on missing, or every
// one from K on of the wrong type, the call is rejected for K. Members are written in
// reverse order, so that only the reading order can pick the first.
TEST_F(CommandHandlerTest, ArgumentsAreReadInTheirOrderAndTheFirstBadOneRejects) {
  store->poison_database_lock_for_testing();
  for (const auto& sig : kSignatures) {
    for (std::size_t k = 0; k < sig.args.size(); ++k) {
      const std::string& key = sig.args[k].first;
      // expiresAt is optional, so its absence is not an error and only the wrong-type check runs
      // for it. Its expected type is i64 rather than a string.
      const bool optional = key == "expiresAt";
      SCOPED_TRACE(sig.command + " " + key);
      std::string readable;
      // The keys before k are written from k-1 down to 0, each with a leading comma. For
      // desktop_cache_put with k=2 this gives ,"cacheKey":"k","namespace":"@NS".
      for (std::size_t i = k; i-- > 0;) readable += ",\"" + sig.args[i].first + "\":" + sig.args[i].second;
      std::string mistyped;
      // Keys from k to the last are written from last down to k with the value true. For the same
      // example this gives ,"expiresAt":true,"payload":true, so a bad key after payload appears
      // first in the text, yet payload must be the one reported.
      for (std::size_t i = sig.args.size(); i-- > k;) mistyped += ",\"" + sig.args[i].first + "\":true";
      const std::string prefix = "invalid args `" + key + "` for command `" + sig.command + "`: ";

      if (!optional) {
        // substr drops the leading comma, and when k is 0 the body is just {}. The body omits key
        // and every later key, so the first missing key in reading order is reported.
        EXPECT_EQ(rejected(sig.command, "{" + readable.substr(readable.empty() ? 0 : 1) + "}"),
                  json_string(prefix + "command " + sig.command + " missing required key " + key));
      }
      EXPECT_EQ(rejected(sig.command, "{" + (mistyped + readable).substr(1) + "}"),
                json_string(prefix + "invalid type: boolean `true`, expected " + (optional ? "i64" : "a string")));
    }
  }
}

// A raw-bytes body is not parsed as JSON, even when its bytes are {}. Each argument command
// therefore fails on namespace, its first key, with the framework's bytes-payload message.
TEST_F(CommandHandlerTest, RawBytesBodiesFailOnTheFirstKey) {
  for (const auto& name : kArgCommands) {
    Reply r = call(name, CommandBody(RawBytes{{'{', '}'}}));
    EXPECT_TRUE(r.taken);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, json_string("invalid args `namespace` for command `" + name + "`: command " + name +
                                  " expected a value for key namespace but the IPC call used a bytes payload"));
  }
  // The listing reads no argument, so no body can fail it.
  EXPECT_EQ(call("desktop_offline_accounts", CommandBody(RawBytes{})).text, "[]");
  EXPECT_EQ(ok("desktop_offline_accounts", R"(["x"])"), "[]");
  EXPECT_EQ(ok("desktop_offline_accounts", R"("x")"), "[]");
}

// Absent and null expiresAt both become SQL NULL, while every integer, the i64 extremes included,
// is stored as given. The unknown member "extra" is ignored.
TEST_F(CommandHandlerTest, ExpiresAtReachesTheStoreUnchanged) {
  struct Case {
    const char* member;  // the expiresAt member, or nothing
    const char* stored;  // expires_at in the row
  };
  const Case cases[] = {
      {"", "NULL"},
      {R"(,"expiresAt":null)", "NULL"},
      {R"(,"expiresAt":0)", "0"},
      {R"(,"expiresAt":-5)", "-5"},
      {R"(,"expiresAt":-9223372036854775808)", "-9223372036854775808"},
      {R"(,"expiresAt":1700000100)", "1700000100"},
      {R"(,"expiresAt":9223372036854775807)", "9223372036854775807"},
  };
  auto db = raw();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(ok("desktop_cache_put", std::string(R"({"namespace":"@NS","cacheKey":"k","payload":"p")") + c.member +
                                          R"(,"extra":[1,2]})"),
              "null");
    // Each put writes the same cacheKey, so the single row holds the latest case. quote() tells
    // NULL apart from text.
    EXPECT_EQ(db.text("select quote(expires_at) from cache_items"), c.stored);
  }
  // After the last case the row expires at the i64 maximum, so the get still returns it. updatedAt
  // is the fixture clock's reading at the put.
  EXPECT_EQ(ok("desktop_cache_get", R"({"namespace":"@NS","cacheKey":"k"})"),
            R"({"payload":"p","updatedAt":1700000000,"expiresAt":9223372036854775807})");
}

// The store's own error messages become the answer text, quoted as JSON: a namespace of "bad" and
// an empty cacheKey both give the store's scope message. After poisoning, a valid call gives the
// lock's message.
TEST_F(CommandHandlerTest, StoreMessagesPassUnchanged) {
  EXPECT_EQ(rejected("desktop_cache_put", R"({"namespace":"bad","cacheKey":"k","payload":"p","expiresAt":5})"),
            R"("ongeldige desktop cachenscope")");
  EXPECT_EQ(rejected("desktop_cache_get", R"({"namespace":"@NS","cacheKey":""})"),
            R"("ongeldige desktop cachenscope")");
  store->poison_database_lock_for_testing();
  EXPECT_EQ(rejected("desktop_cache_get", R"({"namespace":"@NS","cacheKey":"k"})"),
            R"("desktopcache is vergrendeld")");
}

// The steps run against one store in order, and each answer depends on the steps before it. Among
// other things: member order and extra members do not matter, and an expiresAt equal to the
// clock's reading (1700000000) reads as expired while 1700000001 does not. A failed action is held
// back for its retry, the label is stored trimmed, and unlock answers the "planner-bootstrap-v1"
// cache item or null when there is none. Clearing the scope also empties the accounts listing.
TEST_F(CommandHandlerTest, EveryCommandAnswersItsJsonForm) {
  const std::string expected_item = R"({"payload":"p","updatedAt":1700000000,"expiresAt":null})";
  struct Step {
    const char* command;
    const char* body;
    std::string answer;
  };
  const Step steps[] = {
      {"desktop_cache_get", R"({"namespace":"@NS","cacheKey":"k"})", "null"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"p"})", "null"},
      {"desktop_cache_get", R"({"cacheKey":"k","namespace":"@NS","x":1})", expected_item},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"e","payload":"q","expiresAt":1700000000})", "null"},
      {"desktop_cache_get", R"({"namespace":"@NS","cacheKey":"e"})", "null"},  // expired
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"f","payload":"q","expiresAt":1700000001})", "null"},
      {"desktop_cache_get", R"({"namespace":"@NS","cacheKey":"f"})",
       R"({"payload":"q","updatedAt":1700000000,"expiresAt":1700000001})"},
      {"desktop_outbox_pending", R"({"namespace":"@NS"})", "[]"},
      {"desktop_outbox_enqueue", R"({"namespace":"@NS","actionId":"a1","mutationType":"task.move","payload":"x"})",
       "null"},
      {"desktop_outbox_enqueue", R"({"namespace":"@NS","actionId":"a2","mutationType":"t","payload":""})", "null"},
      {"desktop_outbox_pending", R"({"namespace":"@NS"})",
       R"([{"actionId":"a1","mutationType":"task.move","payload":"x","attempts":0,"createdAt":1700000000},)"
       R"({"actionId":"a2","mutationType":"t","payload":"","attempts":0,"createdAt":1700000000}])"},
      {"desktop_outbox_failed", R"({"namespace":"@NS","actionId":"a1","message":"offline"})", "null"},
      {"desktop_outbox_succeeded", R"({"namespace":"@NS","actionId":"a2"})", "null"},
      {"desktop_outbox_pending", R"({"namespace":"@NS"})", "[]"},  // a1 waits for its retry
      {"desktop_offline_accounts", "{}", "[]"},
      {"desktop_offline_configure", R"({"namespace":"@NS","label":"  Werk \"A\"  ","password":"correct horse"})",
       "null"},
      {"desktop_offline_accounts", "{}", with_ns(R"([{"namespace":"@NS","label":"Werk \"A\""}])")},
      {"desktop_offline_unlock", R"({"namespace":"@NS","password":"correct horse"})", "null"},  // no bootstrap
      {"desktop_offline_unlock", R"({"namespace":"@NS","password":"wrong horse"})", R"("Wachtwoord is onjuist.")"},
      {"desktop_cache_put", R"({"namespace":"@NS","cacheKey":"planner-bootstrap-v1","payload":"boot"})", "null"},
      {"desktop_offline_unlock", R"({"namespace":"@NS","password":"correct horse"})",
       R"({"payload":"boot","updatedAt":1700000000,"expiresAt":null})"},
      {"desktop_cache_clear_scope", R"({"namespace":"@NS"})", "null"},
      {"desktop_cache_get", R"({"namespace":"@NS","cacheKey":"k"})", "null"},
      {"desktop_offline_accounts", "{}", "[]"},
  };
  // Only the answer text is compared, so a rejection's quoted message stands in the same column as
  // a JSON result.
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.command) + " " + s.body);
    EXPECT_EQ(call(s.command, s.body).text, s.answer);
  }
}

// The bridge carries long payloads apart, unescaped: the parts must make exactly the
// text that a channel without a parts sink gets, and the skeleton must not hold them.
TEST_F(CommandHandlerTest, AnswersInPartsMakeTheSameText) {
  // 3000 control bytes, each escaped to six characters in flat JSON.
  const std::string controls(3000, '\x01');
  // The explicit length of 13 keeps the prefix exact: a quote, a backslash, a newline, a control
  // byte, a two-byte é and DEL, followed by 5000 bytes of x.
  const std::string mixed = std::string("\"q\" \\ \n\x01 \xc3\xa9 \x7f ", 13) + std::string(5000, 'x');
  const std::string short_one = "kort \x01 \"";
  // The channel has both a plain sink and a parts sink. The handler must choose the parts sink, so
  // the test expects zero plain answers and exactly one parts answer.
  auto parts_of = [&](const char* command, const std::string& body) {
    std::vector<framework::AnswerInParts> parts;
    int plain_answers = 0;
    CommandCall c;
    c.name = command;
    c.body = *json::parse(with_ns(body));
    c.answer = framework::AnswerChannel([&](bool, std::string) { ++plain_answers; },
                                        [&](framework::AnswerInParts a) { parts.push_back(std::move(a)); });
    EXPECT_TRUE(desktop_command_handler(state_, c));
    EXPECT_EQ(plain_answers, 0) << command;
    EXPECT_EQ(parts.size(), 1u) << command;
    // An empty AnswerInParts is returned when none arrived, so the assertions that follow fail
    // without indexing an empty vector.
    return parts.empty() ? framework::AnswerInParts{} : std::move(parts[0]);
  };
  // What the page does: parse the skeleton, then put each text in its place.
  auto placed = [](const framework::AnswerInParts& parts) {
    auto value = json::parse(parts.skeleton);
    EXPECT_TRUE(value) << parts.skeleton;
    if (!value) return std::string();
    for (const auto& t : parts.texts) {
      json::Value* at = t.item < 0 ? &*value : const_cast<json::Value*>(&value->as_array().at(t.item));
      json::Value* member = at->find(t.key);
      EXPECT_TRUE(member && member->kind() == json::Value::Kind::string && member->as_string().empty()) << t.key;
      if (member) member->as_string() = t.text;
    }
    // Re-serializing the filled value must reproduce the flat answer byte for byte, which ties
    // to_string's output to the handler's writer.
    return json::to_string(*value);
  };

  for (const std::string* payload : {&controls, &mixed, &short_one}) {
    // Each payload is tried with and without expiresAt, so the skeleton's other members vary.
    for (const char* expires : {"", R"(,"expiresAt":4102444800)"}) {
      SCOPED_TRACE(payload->substr(0, 20) + expires);
      ASSERT_EQ(ok("desktop_cache_put", with_ns(R"({"namespace":"@NS","cacheKey":"k","payload":)") +
                                            json_string(*payload) + expires + "}"),
                "null");
      const std::string flat = ok("desktop_cache_get", R"({"namespace":"@NS","cacheKey":"k"})");
      auto parts = parts_of("desktop_cache_get", R"({"namespace":"@NS","cacheKey":"k"})");
      // For desktop_cache_get the payload travels apart even when it is the short text.
      ASSERT_EQ(parts.texts.size(), 1u);
      EXPECT_EQ(parts.texts[0].item, -1);
      EXPECT_EQ(parts.texts[0].key, "payload");
      EXPECT_EQ(parts.texts[0].text, *payload);
      // parts.json() rebuilds the flat form itself, and both it and the page-style placing must
      // equal what the plain channel received.
      EXPECT_EQ(parts.json(), flat);
      EXPECT_EQ(placed(parts), flat);
    }
  }

  // Outbox items: the long payloads apart, each by its item's index; short ones inline.
  const std::string* queued[] = {&controls, &short_one, &mixed, &controls};
  for (std::size_t i = 0; i < std::size(queued); ++i) {
    ASSERT_EQ(ok("desktop_outbox_enqueue", with_ns(R"({"namespace":"@NS","actionId":"a)") + std::to_string(i) +
                                               R"(","mutationType":"t","payload":)" + json_string(*queued[i]) + "}"),
              "null");
  }
  const std::string flat = ok("desktop_outbox_pending", R"({"namespace":"@NS"})");
  auto parts = parts_of("desktop_outbox_pending", R"({"namespace":"@NS"})");
  std::vector<std::int64_t> items;
  for (const auto& t : parts.texts) {
    items.push_back(t.item);
    EXPECT_EQ(t.key, "payload");
    // The listing returns the items in the order they were queued here, so item i is queued[i].
    EXPECT_EQ(t.text, *queued[t.item]);
  }
  // Only the long payloads are sent apart, so the short item 1 stays inline in the skeleton.
  EXPECT_EQ(items, (std::vector<std::int64_t>{0, 2, 3}));
  // The payloads total over 11000 bytes, so a skeleton under 1000 bytes cannot contain any of the
  // separated texts.
  EXPECT_LT(parts.skeleton.size(), 1000u);
  EXPECT_EQ(parts.json(), flat);
  EXPECT_EQ(placed(parts), flat);
}

// Each payload goes from a JSON request into storage and back out as JSON, through both the cache
// and the outbox. The fourth payload is 9 bytes with an embedded NUL, and the last is 70000 x's
// followed by a quote and three backslashes.
TEST_F(CommandHandlerTest, PayloadsReadBackExactlyAfterAJsonRoundTrip) {
  const std::string payloads[] = {
      "",
      "\"quoted\" and \\back\\slashed\\",
      "line\nfeed\rreturn\ttab\bback\fform",
      std::string("nul\0and\x01\x1f", 9) + " controls",
      "delete \x7f stays",
      "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac",
      "</script><!-- \\u0041 is not an escape here -->",
      std::string(70000, 'x') + "\"" + std::string(3, '\\'),
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.substr(0, 60));
    std::string put = with_ns(R"({"namespace":"@NS","cacheKey":"k","payload":)") + json_string(payload) + "}";
    ASSERT_EQ(ok("desktop_cache_put", put), "null");
    std::string got = ok("desktop_cache_get", R"({"namespace":"@NS","cacheKey":"k"})");
    auto item = json::parse(got);
    ASSERT_TRUE(item) << item.error().message;
    ASSERT_NE(item->find("payload"), nullptr);
    EXPECT_EQ(item->find("payload")->as_string(), payload);

    ASSERT_EQ(ok("desktop_outbox_enqueue", with_ns(R"({"namespace":"@NS","actionId":"a","mutationType":"t","payload":)") +
                                               json_string(payload) + "}"),
              "null");
    auto pending = json::parse(ok("desktop_outbox_pending", R"({"namespace":"@NS"})"));
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->as_array().size(), 1u);
    EXPECT_EQ(pending->as_array()[0].find("payload")->as_string(), payload);
    // Delivering the action removes its row, so the next iteration's enqueue of "a" inserts a
    // fresh row. Re-queuing a known action would change nothing.
    ASSERT_EQ(ok("desktop_outbox_succeeded", R"({"namespace":"@NS","actionId":"a"})"), "null");
  }
  // The written form itself: short escapes, lower-case \u, U+007F and non-ASCII as they are.
  ok("desktop_cache_put", R"({"namespace":"@NS","cacheKey":"k","payload":"a\"\\/\n\u001F\u007f\u00e9"})");
  EXPECT_EQ(ok("desktop_cache_get", R"({"namespace":"@NS","cacheKey":"k"})"),
            "{\"payload\":\"a\\\"\\\\/\\n\\u001f\x7f\xc3\xa9\",\"updatedAt\":1700000000,\"expiresAt\":null}");
}

}  // namespace
}  // namespace velmora::store::testing
