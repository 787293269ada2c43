/*
 * Tests route_call. It asks the permission check about a call, using the call's full name and
 * origin, and only then reads the body, parses it and passes it to a core command or to the
 * application's handler. A Fixture builds each call with a fixed remote origin and an answer
 * channel that records the result. Its route() supplies a check that counts what it saw, one core
 * command, and a handler that serves only desktop_cache_get. The cases cover refusals, calls from
 * a stale document, long names and keys shortened in messages, JSON and raw bodies, and texts sent
 * apart from the JSON that are placed into empty string members. LocalOriginTest covers which URLs
 * count as the app's own local origin.
 */
#include "framework/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/local_origin.hpp"

namespace velmora::framework {
namespace {

// What the answer channel received. ok stays empty until an answer comes, text holds the JSON
// answer, and count shows whether a call was answered more than once.
struct Answer {
  std::optional<bool> ok;
  std::string text;
  int count = 0;
};

// Collects what one routed call left behind. Each test builds its own, so every counter starts at
// zero.
struct Fixture {
  Answer answer;
  int handler_calls = 0;
  int core_calls = 0;
  std::string seen_key;
  CallOrigin seen_origin;
  std::optional<CommandBody> seen_body;
  ManagedState state;

  // Name and body go in through ArrivedBytes, which keeps embedded NUL bytes and invalid UTF-8 as
  // they are. raw marks the body as bytes instead of JSON.
  IncomingCall call(std::string name, std::string body, bool raw = false) {
    IncomingCall c;
    c.name = ArrivedBytes::copy_of(name);
    // A fixed remote origin. The tests compare its URL and window label with what the check saw.
    c.origin = {false, "https://planner.example/desktop", "main", "main"};
    c.raw_bytes = raw;
    c.body = ArrivedBytes::copy_of(body);
    // The channel captures this, so the Fixture must outlive the routing of the call.
    c.answer = AnswerChannel([this](bool ok, std::string text) {
      answer.ok = ok;
      answer.text = std::move(text);
      ++answer.count;
    });
    return c;
  }

  int check_calls = 0;

  void route(IncomingCall c, bool allow) {
    PermissionCheck check = [this, allow](std::string_view key,
                                          const CallOrigin& origin) -> std::expected<void, std::string> {
      ++check_calls;
      seen_key = key;
      seen_origin = origin;
      if (allow) return {};
      // The refusal is returned as plain text. route_call sends it as a JSON string, which is why
      // the expected answers start and end with escaped quotes.
      return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
    };
    CoreCommands core;
    // The only core command. It answers by itself, so the handler is not called for it.
    core.emplace("plugin:app|version", [this](CommandCall& c) {
      ++core_calls;
      c.answer.resolve("\"0.1.10\"");
    });
    // Takes the parsed body so tests can inspect it after routing. It returns false for every name
    // except desktop_cache_get, and route_call answers that as not found.
    CommandHandler handler = [this](ManagedState&, CommandCall& c) {
      ++handler_calls;
      seen_body = std::move(c.body);
      if (c.name != "desktop_cache_get") return false;
      c.answer.resolve("null");
      return true;
    };
    route_call(std::move(c), check, core, handler, state);
  }
};

// A body that is not JSON would give a parse error if it were read. The answer is the refusal
// instead, so the check ran before the body was touched.
TEST(BridgeTest, RefusedCallRunsNothingAndReadsNoBody) {
  Fixture f;
  // Not JSON either: a refusal must come before the body is read.
  f.route(f.call("desktop_offline_unlock", "{not json"), false);
  EXPECT_EQ(f.seen_key, "desktop_offline_unlock");
  EXPECT_EQ(f.seen_origin.url, "https://planner.example/desktop");
  EXPECT_EQ(f.seen_origin.window_label, "main");
  EXPECT_EQ(f.answer.ok, false);
  EXPECT_EQ(f.answer.text, "\"Command desktop_offline_unlock not allowed by ACL\"");
  EXPECT_EQ(f.answer.count, 1);
  EXPECT_EQ(f.handler_calls, 0);
  EXPECT_EQ(f.core_calls, 0);
}

TEST(BridgeTest, CallFromADocumentNoLongerCurrentIsRefusedUnasked) {
  Fixture f;
  auto c = f.call(std::string("desktop_cache_get\0x", 19), R"({"namespace":"n","cacheKey":"k"})");
  c.from_current_document = false;
  // Even a check that would allow everything is not asked.
  f.route(std::move(c), true);
  EXPECT_EQ(f.check_calls, 0);
  EXPECT_EQ(f.handler_calls, 0);
  EXPECT_EQ(f.answer.ok, false);
  EXPECT_EQ(f.answer.text, "\"Command desktop_cache_get\\u0000x not allowed by ACL\"");
}

// The check sees the whole name; a refusal that names it unasked names a long one by
// its head.
TEST(BridgeTest, LongNameIsCheckedWholeAndNamedByItsHead) {
  // 17 + 2^20 bytes. A refusal given without asking the check keeps the first 4096 bytes and adds
  // the ellipsis U+2026.
  const std::string name = "desktop_cache_get" + std::string(std::size_t{1} << 20, 'x');
  Fixture asked;
  asked.route(asked.call(name, "{}"), true);
  EXPECT_EQ(asked.seen_key, name);
  Fixture unasked;
  auto c = unasked.call(name, "{}");
  c.from_current_document = false;
  unasked.route(std::move(c), true);
  EXPECT_EQ(unasked.answer.text, "\"Command " + name.substr(0, 4096) + "\u2026 not allowed by ACL\"");
}

TEST(BridgeTest, NameIsLookedUpWithEveryByte) {
  Fixture f;
  // 22 bytes: the 17-byte name, a NUL, and "junk". A lookup that stopped at the NUL would see
  // desktop_cache_get, but the check gets all 22 bytes.
  f.route(f.call(std::string("desktop_cache_get\0junk", 22), R"({"namespace":"n","cacheKey":"k"})"), false);
  EXPECT_EQ(f.seen_key, std::string("desktop_cache_get\0junk", 22));
  EXPECT_EQ(f.answer.text, "\"Command desktop_cache_get\\u0000junk not allowed by ACL\"");
}

TEST(BridgeTest, TrailingBytesAfterTheJsonAreTheReadersError) {
  Fixture f;
  // 7 bytes: "{}" followed by a NUL and "junk". The JSON reader has to reject the trailing bytes
  // instead of stopping at the NUL.
  f.route(f.call("desktop_cache_get", std::string("{}\0junk", 7)), true);
  EXPECT_EQ(f.handler_calls, 0);
  EXPECT_TRUE(f.answer.text.starts_with("\"invalid IPC body for command desktop_cache_get: ")) << f.answer.text;
}

TEST(BridgeTest, RefusedCoreCommandDoesNotRun) {
  Fixture f;
  // Core commands pass through the same check as the application's commands.
  f.route(f.call("plugin:app|version", "{}"), false);
  EXPECT_EQ(f.core_calls, 0);
  EXPECT_EQ(f.answer.text, "\"Command plugin:app|version not allowed by ACL\"");
}

TEST(BridgeTest, AllowedCallGetsParsedJsonBody) {
  Fixture f;
  f.route(f.call("desktop_cache_get", R"({"namespace":"n","cacheKey":"k"})"), true);
  ASSERT_EQ(f.handler_calls, 1);
  ASSERT_TRUE(f.seen_body && std::holds_alternative<platform::json::Value>(*f.seen_body));
  const auto& body = std::get<platform::json::Value>(*f.seen_body);
  ASSERT_NE(body.find("cacheKey"), nullptr);
  EXPECT_EQ(body.find("cacheKey")->as_string(), "k");
  EXPECT_EQ(f.answer.ok, true);
  EXPECT_EQ(f.answer.text, "null");
}

TEST(BridgeTest, RawBytesStayBytes) {
  Fixture f;
  // With raw set, the three bytes (including 0 and 255) reach the handler as RawBytes, unparsed.
  f.route(f.call("desktop_cache_get", std::string("\x01\x00\xff", 3), true), true);
  ASSERT_TRUE(f.seen_body && std::holds_alternative<RawBytes>(*f.seen_body));
  EXPECT_EQ(std::get<RawBytes>(*f.seen_body).bytes, (std::vector<std::uint8_t>{1, 0, 255}));
}

// Long texts of a JSON body's members may travel apart; each lands in the member that
// the JSON holds as "".
TEST(BridgeTest, TextsSentApartLandInTheirMembers) {
  Fixture f;
  // payload and note are empty strings in the JSON. The texts sent apart fill them as they are,
  // with quotes, a backslash, a newline, a two-byte UTF-8 character and an embedded NUL.
  auto c = f.call("desktop_cache_put", R"({"namespace":"n","payload":"","note":"","n":1})");
  const std::string payload = "\"quoted\" \\ \n \xc3\xa9 " + std::string(3000, 'x');
  c.add_text_copy("payload", payload);
  c.add_text_copy("note", std::string("nul\0inside", 11));
  f.route(std::move(c), true);
  ASSERT_EQ(f.handler_calls, 1);
  const auto& body = std::get<platform::json::Value>(*f.seen_body);
  EXPECT_EQ(body.find("payload")->as_string(), payload);
  EXPECT_EQ(body.find("note")->as_string(), std::string("nul\0inside", 11));
  EXPECT_EQ(body.find("namespace")->as_string(), "n");
}

TEST(BridgeTest, TextsSentApartThatDoNotFitAreRejectedBeforeTheHandler) {
  struct Case {
    const char* what;
    std::string body;
    bool raw;
    std::string key;
    std::string text;
    const char* detail;
  } cases[] = {
      {"no such member", R"({"namespace":"n"})", false, "payload", "t", "no empty member payload"},
      {"member not empty", R"({"payload":"x"})", false, "payload", "t", "no empty member payload"},
      {"member not a text", R"({"payload":null})", false, "payload", "t", "no empty member payload"},
      {"body not an object", R"([{"payload":""}])", false, "payload", "t", "no empty member payload"},
      {"invalid UTF-8", R"({"payload":""})", false, "payload", "a\xff", "invalid UTF-8 in the text of member payload"},
      {"bytes body", "\x01", true, "payload", "t", "texts sent apart from bytes"},
  };
  // Each case must fail before the handler runs. The detail is checked only as the start of the
  // message after the command name.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Fixture f;
    auto c = f.call("desktop_cache_put", k.body, k.raw);
    c.add_text_copy(k.key, k.text);
    f.route(std::move(c), true);
    EXPECT_EQ(f.handler_calls, 0);
    EXPECT_EQ(f.answer.ok, false);
    EXPECT_TRUE(f.answer.text.starts_with("\"invalid IPC body for command desktop_cache_put: " + std::string(k.detail)))
        << f.answer.text;
  }
}

// Each text lands in the last member with its key, as Value::find has it, found in one
// walk over the members however many there are; the first text that does not fit is
// named.
TEST(BridgeTest, TextsSentApartFindTheLastMemberWithTheirKey) {
  // An empty detail means every text is placed and the body must then serialize to want. Otherwise
  // the whole failure answer is compared.
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, std::string>> texts;
    std::string detail;  // empty: placed
    std::string want;    // the body after placing
  } cases[] = {
      {"last member wins", R"({"a":"x","a":""})", {{"a", "t"}}, "", R"({"a":"x","a":"t"})"},
      {"last member not empty", R"({"a":"","a":"x"})", {{"a", "t"}}, "no empty member a", ""},
      {"a member named twice", R"({"a":"","b":"","c":""})", {{"a", "t"}, {"b", "u"}, {"a", "v"}},
       "no empty member a", ""},
      {"named twice, first by an empty text", R"({"a":"","b":""})", {{"a", ""}, {"a", "t"}}, "no empty member a", ""},
      {"an empty text", R"({"a":"x","a":""})", {{"a", ""}}, "", R"({"a":"x","a":""})"},
      {"the first that does not fit", R"({"a":"","b":1})", {{"b", "t"}, {"z", "u"}}, "no empty member b", ""},
      {"keys that differ in a NUL", std::string(R"({"a\u0000":"","a":""})"), {{std::string("a\0", 2), "t"}, {"a", "u"}},
       "", std::string(R"({"a\u0000":"t","a":"u"})")},
  };
  // Placement follows Value::find, so a text goes to the last member with its key. A key given
  // twice fails even if its first text was empty, and keys that differ only in a NUL are different
  // members.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Fixture f;
    auto c = f.call("desktop_cache_put", k.body);
    for (const auto& [key, text] : k.texts) c.add_text_copy(key, text);
    f.route(std::move(c), true);
    if (k.detail.empty()) {
      ASSERT_EQ(f.handler_calls, 1) << f.answer.text;
      EXPECT_EQ(platform::json::to_string(std::get<platform::json::Value>(*f.seen_body)), k.want);
    } else {
      EXPECT_EQ(f.handler_calls, 0);
      EXPECT_EQ(f.answer.text,
                "\"invalid IPC body for command desktop_cache_put: " + k.detail + " for a text sent apart\"");
    }
  }
}

// Many members and many texts, each text behind all the members (a scan per text would
// cost their product).
TEST(BridgeTest, ManyTextsSentApartAmongManyMembers) {
  // 50000 numeric members come before 50000 empty string members, and the texts are added in
  // reverse order. Each text's member therefore lies behind all the numeric ones, and the call
  // must still reach the handler.
  constexpr int kMembers = 50000;
  std::string body = "{";
  for (int i = 0; i < kMembers; ++i) body += "\"m" + std::to_string(i) + "\":0,";
  for (int i = 0; i < kMembers; ++i) body += "\"t" + std::to_string(i) + "\":\"\",";
  // Turns the trailing comma into the closing brace.
  body.back() = '}';
  Fixture f;
  auto c = f.call("desktop_cache_put", body);
  for (int i = kMembers - 1; i >= 0; --i)
    c.add_text_copy("t" + std::to_string(i), std::to_string(i));
  f.route(std::move(c), true);
  ASSERT_EQ(f.handler_calls, 1) << f.answer.text;
  const auto& placed = std::get<platform::json::Value>(*f.seen_body);
  // Spot checks at both ends and in the middle.
  for (int i : {0, 1, kMembers / 2, kMembers - 1})
    EXPECT_EQ(placed.find("t" + std::to_string(i))->as_string(), std::to_string(i));
}

// The texts sent apart are read only for an allowed call with a JSON body that has room
// for them: a refused call's are never looked at, nor are too many of them.
TEST(BridgeTest, TextsSentApartAreReadOnlyForAnAllowedCallWithRoomForThem) {
  // unread is how many texts the call announces, and read is whether read_texts must run. The body
  // {"":""} has room for exactly one text.
  struct Case {
    const char* what;
    bool allow;
    bool current;
    bool raw;
    std::string body;
    std::size_t unread;
    bool read;
    std::string answer;
  } cases[] = {
      {"refused by the check", false, true, false, R"({"":""})", 1, false, "\"Command c not allowed by ACL\""},
      {"from a stale document", true, false, false, R"({"":""})", 1, false, "\"Command c not allowed by ACL\""},
      {"refused, a million texts", false, true, false, "{}", 1000000, false, "\"Command c not allowed by ACL\""},
      {"as many as the body has room for", true, true, false, R"({"":""})", 1, true, "\"Command c not found\""},
      {"one more than that", true, true, false, R"({"":""})", 2, false,
       "\"invalid IPC body for command c: more texts sent apart than the body has members\""},
      {"beside bytes", true, true, true, R"({"":""})", 1, false,
       "\"invalid IPC body for command c: texts sent apart from bytes\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Fixture f;
    auto c = f.call("c", k.body, k.raw);
    c.from_current_document = k.current;
    c.unread_texts = k.unread;
    int reads = 0;
    // Counts its runs and appends one empty text for each announced one.
    c.read_texts = [&reads](IncomingCall& in) {
      ++reads;
      for (std::size_t i = 0; i < in.unread_texts; ++i) in.texts.push_back({});
    };
    f.route(std::move(c), k.allow);
    // When read, the one empty text fills the empty member and the call reaches the handler, which
    // knows no command c, hence "not found". Two announced texts exceed the one member, so the
    // call is rejected without reading them.
    EXPECT_EQ(reads, k.read ? 1 : 0);
    EXPECT_EQ(f.answer.text, k.answer);
  }
}

TEST(BridgeTest, LongKeyOfATextSentApartIsNamedByItsHead) {
  const std::string key(std::size_t{1} << 20, 'k');
  Fixture f;
  auto c = f.call("desktop_cache_put", R"({"payload":""})");
  // The 2^20-byte key has no member, and the error names it by its first 4096 bytes and an
  // ellipsis.
  c.add_text_copy(key, "t");
  f.route(std::move(c), true);
  EXPECT_EQ(f.handler_calls, 0);
  EXPECT_EQ(f.answer.text, "\"invalid IPC body for command desktop_cache_put: no empty member " + key.substr(0, 4096) +
                               "\u2026 for a text sent apart\"");
}

// A text that came in a file the UI could not read: after the permission check, which
// still decides first, the call is rejected unrun.
TEST(BridgeTest, UnreadableTextSentApartIsRejectedAfterTheCheck) {
  for (bool allow : {true, false}) {
    Fixture f;
    auto c = f.call("desktop_cache_put", R"({"payload":""})");
    // texts_error marks a text that could not be read. When the check refuses, the ACL refusal is
    // the answer. When it allows, this error is passed on after the fixed prefix.
    c.texts_error = "the text of member payload: not a sealed text";
    f.route(std::move(c), allow);
    EXPECT_EQ(f.handler_calls, 0);
    EXPECT_EQ(f.answer.ok, false);
    EXPECT_EQ(f.answer.text, allow ? "\"invalid IPC body for command desktop_cache_put: the text of member payload: "
                                     "not a sealed text\""
                                   : "\"Command desktop_cache_put not allowed by ACL\"");
  }
}

TEST(BridgeTest, UnreadableJsonIsRejectedBeforeTheHandler) {
  Fixture f;
  // The body stops after a key. It gets one failure answer, and the handler does not run.
  f.route(f.call("desktop_cache_get", "{\"namespace\":"), true);
  EXPECT_EQ(f.handler_calls, 0);
  EXPECT_EQ(f.answer.ok, false);
  EXPECT_EQ(f.answer.count, 1);
  EXPECT_TRUE(f.answer.text.starts_with("\"invalid IPC body for command desktop_cache_get: ")) << f.answer.text;
}

TEST(BridgeTest, CoreCommandIsServedByTheFramework) {
  Fixture f;
  f.route(f.call("plugin:app|version", "{}"), true);
  // Served by the core command alone; the handler is never called.
  EXPECT_EQ(f.core_calls, 1);
  EXPECT_EQ(f.handler_calls, 0);
  EXPECT_EQ(f.answer.text, "\"0.1.10\"");
}

TEST(BridgeTest, AllowedNameWithoutHandlerIsNotFound) {
  Fixture f;
  // The handler ran and returned false, which route_call turns into one "not found" failure.
  f.route(f.call("desktop_other", "{}"), true);
  EXPECT_EQ(f.handler_calls, 1);
  EXPECT_EQ(f.answer.ok, false);
  EXPECT_EQ(f.answer.text, "\"Command desktop_other not found\"");
  EXPECT_EQ(f.answer.count, 1);
}

TEST(LocalOriginTest, OnlyOurSchemeAndHost) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"velmora://localhost/index.html", true},
      {"velmora://localhost", true},
      {"velmora://localhost/?a#b", true},
      {"velmora://localhost.evil/index.html", false},
      {"velmora://localhost:8080/index.html", false},
      {"velmora://user@localhost/index.html", false},
      {"velmora://other/index.html", false},
      {"http://localhost/index.html", false},
      {"https://planner.velmora.app/desktop", false},
      {"about:blank", false},
      {"", false},
  };
  // Only the velmora scheme with the bare host localhost counts as local. A longer host, a port,
  // user info, another host or another scheme does not.
  for (const auto& c : cases) EXPECT_EQ(is_local_url(c.url), c.local) << c.url;
  EXPECT_EQ(local_url("index.html"), "velmora://localhost/index.html");
  // local_url adds a slash before a relative path and keeps a leading one, so the result never has
  // two.
  EXPECT_EQ(local_url("/a"), "velmora://localhost/a");
}

}  // namespace
}  // namespace velmora::framework
