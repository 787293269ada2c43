/*
 * Dispatches page calls named in kCommands to a DesktopStore operation and turns the result into
 * the call's answer. desktop_command_handler finds the entry by exact name, run fetches the
 * DesktopStore from the managed state, and the entry's function reads its arguments through
 * Arguments, which checks each member's presence and JSON type and phrases any rejection. The
 * store's result then passes through an answer overload: a failure becomes the rejection message,
 * and a success becomes JSON text or an AnswerInParts whose skeleton leaves gaps for payloads
 * carried apart. The handler resolves or rejects the call and catches every exception on the way.
 */
#include "desktop_store/command_handler.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop_store/desktop_store.hpp"
#include "framework/dispatch.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace velmora::store {
namespace {

namespace json = platform::json;
using framework::CommandCall;

// Success: the JSON text of the answer, whole or in parts. Failure: the message the call
// is rejected with.
using Outcome = std::expected<std::variant<std::string, framework::AnswerInParts>, std::string>;
// The message that a failed argument read ends the call with.
template <class T>
using Read = std::expected<T, std::string>;

constexpr std::string_view kStringExpected = "a string";
constexpr std::string_view kSigned64 = "i64";

// 24 bytes hold any int64 in decimal, which needs at most 19 digits and a sign.
void append_integer(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// How a detail names a value that has the wrong type or range. A value's text goes in
// by its head (platform::quoted), as names and keys do: a value as long as the call
// would otherwise be copied, and escaped, into the detail and again into the rejection.
std::string describe(const json::Value& v) {
  using Kind = json::Value::Kind;
  std::string text;
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
    case Kind::signed_integer:
      json::write(text, v);
      return "integer `" + platform::quoted(text) + "`";
    case Kind::floating:
      // JSON has no form for infinity or NaN, so those values are written with std::to_chars
      // instead of json::write.
      if (std::isfinite(v.as_double())) {
        json::write(text, v);
      } else {
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_double());
        text.assign(buf, end);
      }
      return "floating point `" + platform::quoted(text) + "`";
    case Kind::string:
      text = "string ";
      // The string's head is quoted and then JSON-escaped, so its quotes and control characters
      // stay readable inside the detail.
      json::write_string(text, platform::quoted(v.as_string()));
      return text;
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// Reads the arguments of one call from its body, by their exact keys.
class Arguments {
 public:
  // Keeps a reference to call.name and a pointer into call.body, so an Arguments must not outlive
  // its call; a body of raw bytes leaves body_ null.
  explicit Arguments(const CommandCall& call)
      : command_(call.name), body_(std::get_if<json::Value>(&call.body)) {}

  // A JSON string member; the view lives as long as the call's body.
  Read<std::string_view> text(std::string_view key) const {
    // Every read on a bytes body fails with the same bytes-payload message, naming the key that
    // was asked for.
    if (!body_) return std::unexpected(bytes_payload(key));
    const json::Value* member = body_->find(key);
    if (!member) return std::unexpected(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
    if (member->kind() != json::Value::Kind::string) return std::unexpected(wrong_type(key, *member, kStringExpected));
    return std::string_view(member->as_string());
  }

  // An optional signed 64-bit integer: absent and null are none.
  Read<std::optional<std::int64_t>> optional_signed(std::string_view key) const {
    using Kind = json::Value::Kind;
    if (!body_) return std::unexpected(bytes_payload(key));
    const json::Value* member = body_->find(key);
    // An absent key and an explicit null both read as no value; only integer kinds are accepted,
    // so 1.0 or "5" is a type error.
    if (!member || member->kind() == Kind::null) return std::nullopt;
    switch (member->kind()) {
      case Kind::signed_integer:
        return member->as_signed();
      case Kind::unsigned_integer:
        // An unsigned integer fits only up to 2^63 - 1; 9223372036854775808 is refused as an
        // invalid value, not as an invalid type.
        if (member->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return static_cast<std::int64_t>(member->as_unsigned());
        return std::unexpected(
            invalid(key, "invalid value: " + describe(*member) + ", expected " + std::string(kSigned64)));
      default:
        return std::unexpected(wrong_type(key, *member, kSigned64));
    }
  }

 private:
  // Every argument error has the form: invalid args `key` for command `name`: detail.
  std::string invalid(std::string_view key, const std::string& detail) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail;
  }
  std::string bytes_payload(std::string_view key) const {
    return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  std::string wrong_type(std::string_view key, const json::Value& v, std::string_view expected) const {
    return invalid(key, "invalid type: " + describe(v) + ", expected " + std::string(expected));
  }

  const std::string& command_;
  const json::Value* body_;  // null for a body of raw bytes
};

// ---- answers ------------------------------------------------------------------------

// Payloads from this size on go apart from their answer's JSON text.
constexpr std::size_t kPayloadApartMin = 1024;

// An OutboxItem's JSON up to its payload's value, and from after it.
void append_outbox_head(std::string& out, const OutboxItem& item) {
  // Head and tail leave out the payload's value, so a whole item is head, payload, tail, the same
  // order append_json uses.
  out += "{\"actionId\":";
  json::write_string(out, item.action_id);
  out += ",\"mutationType\":";
  json::write_string(out, item.mutation_type);
  out += ",\"payload\":";
}

void append_outbox_tail(std::string& out, const OutboxItem& item) {
  out += ",\"attempts\":";
  append_integer(out, item.attempts);
  out += ",\"createdAt\":";
  append_integer(out, item.created_at);
  out += '}';
}

Outcome answer(StoreResult<void> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  // A void success answers with the JSON literal null.
  return "null";
}

Outcome answer(StoreResult<std::optional<CacheItem>> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  // An absent item answers null; a present one always goes out in parts, whatever its payload's
  // size.
  if (!*r) return "null";
  return cache_item_answer(std::move(**r));
}

// Outbox items with their long payloads apart: escaped in one JSON text, a payload of
// control characters would take six times its size.
Outcome answer(StoreResult<std::vector<OutboxItem>> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  framework::AnswerInParts parts;
  std::string& out = parts.skeleton;
  out.push_back('[');
  for (std::size_t i = 0; i < r->size(); ++i) {
    OutboxItem& item = (*r)[i];
    if (i > 0) out.push_back(',');
    // Short payloads stay inline. From 1024 bytes on, the payload is moved out with its element
    // index and member name, and the skeleton gets the item's head and tail around the gap. With
    // three items where only the second is 2000 bytes, the skeleton holds all three items and
    // texts holds one entry, for index 1.
    if (item.payload.size() < kPayloadApartMin) {
      append_json(out, item);
      continue;
    }
    append_outbox_head(out, item);
    parts.append_apart(static_cast<std::int64_t>(i), "payload", std::move(item.payload));
    // The tail reads only attempts and created_at, so the payload that was moved out is not used
    // again.
    append_outbox_tail(out, item);
  }
  out.push_back(']');
  // With nothing set apart, the answer is the plain JSON string.
  if (parts.texts.empty()) return std::move(parts.skeleton);
  return parts;
}

// Serves the list of OfflineAccount; for a vector of OutboxItem, the non-template overload above
// is an equally exact match and is preferred.
template <class Record>
Outcome answer(StoreResult<std::vector<Record>> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  std::string out = "[";
  bool first = true;
  for (const Record& record : *r) {
    if (!first) out.push_back(',');
    first = false;
    append_json(out, record);
  }
  out.push_back(']');
  return out;
}

// ---- the command table ----------------------------------------------------------------

// Each reads its arguments in order; the first one that cannot be read ends the call
// before the store sees it.
#define VELMORA_READ(var, expr)                          \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(std::move(var.error()))

Outcome cache_get(DesktopStore& store, const Arguments& args) {
  VELMORA_READ(ns, args.text("namespace"));
  VELMORA_READ(cache_key, args.text("cacheKey"));
  return answer(store.cache_get(*ns, *cache_key));
}

Outcome cache_put(DesktopStore& store, const Arguments& args) {
  VELMORA_READ(ns, args.text("namespace"));
  VELMORA_READ(cache_key, args.text("cacheKey"));
  VELMORA_READ(payload, args.text("payload"));
  // expiresAt may be absent or null; namespace, cacheKey and payload must be strings.
  VELMORA_READ(expires_at, args.optional_signed("expiresAt"));
  return answer(store.cache_put(*ns, *cache_key, *payload, *expires_at));
}

Outcome cache_clear_scope(DesktopStore& store, const Arguments& args) {
  VELMORA_READ(ns, args.text("namespace"));
  return answer(store.cache_clear_scope(*ns));
}

Outcome outbox_enqueue(DesktopStore& store, const Arguments& args) {
  VELMORA_READ(ns, args.text("namespace"));
  VELMORA_READ(action_id, args.text("actionId"));
  VELMORA_READ(mutation_type, args.text("mutationType"));
  VELMORA_READ(payload, args.text("payload"));
  return answer(store.outbox_enqueue(*ns, *action_id, *mutation_type, *payload));
}

Outcome outbox_pending(DesktopStore& store, const Arguments& args) {
  VELMORA_READ(ns, args.text("namespace"));
  return answer(store.outbox_pending(*ns));
}

Outcome outbox_succeeded(DesktopStore& store, const Arguments& args) {
  VELMORA_READ(ns, args.text("namespace"));
  VELMORA_READ(action_id, args.text("actionId"));
  return answer(store.outbox_succeeded(*ns, *action_id));
}

Outcome outbox_failed(DesktopStore& store, const Arguments& args) {
  VELMORA_READ(ns, args.text("namespace"));
  VELMORA_READ(action_id, args.text("actionId"));
  VELMORA_READ(message, args.text("message"));
  return answer(store.outbox_failed(*ns, *action_id, *message));
}

// Takes no arguments, so whatever the body holds is ignored, even a bytes body.
Outcome offline_accounts(DesktopStore& store, const Arguments&) { return answer(store.list_offline_accounts()); }

Outcome offline_configure(DesktopStore& store, const Arguments& args) {
  VELMORA_READ(ns, args.text("namespace"));
  VELMORA_READ(label, args.text("label"));
  VELMORA_READ(password, args.text("password"));
  return answer(store.offline_configure(*ns, *label, *password));
}

Outcome offline_unlock(DesktopStore& store, const Arguments& args) {
  VELMORA_READ(ns, args.text("namespace"));
  VELMORA_READ(password, args.text("password"));
  return answer(store.offline_unlock(*ns, *password));
}

#undef VELMORA_READ

struct Command {
  std::string_view name;
  Outcome (*run)(DesktopStore&, const Arguments&);
};

// Names are compared exactly with call.name by desktop_command_handler's scan over this table.
constexpr Command kCommands[] = {
    {"desktop_cache_get", cache_get},
    {"desktop_cache_put", cache_put},
    {"desktop_cache_clear_scope", cache_clear_scope},
    {"desktop_outbox_enqueue", outbox_enqueue},
    {"desktop_outbox_pending", outbox_pending},
    {"desktop_outbox_succeeded", outbox_succeeded},
    {"desktop_outbox_failed", outbox_failed},
    {"desktop_offline_accounts", offline_accounts},
    {"desktop_offline_configure", offline_configure},
    {"desktop_offline_unlock", offline_unlock},
};

// Without a DesktopStore in the managed state, the call is rejected with the framework's
// not-managed message and no store operation runs.
Outcome run(const Command& command, framework::ManagedState& state, const CommandCall& call) {
  DesktopStore* store = state.try_get<DesktopStore>();
  if (!store) return std::unexpected(framework::state_not_managed("store", call.name));
  return command.run(*store, Arguments(call));
}

}  // namespace

namespace {

// Shared by both CacheItem forms, so the parts answer and append_json write the same text around
// the payload.
constexpr std::string_view kCacheItemHead = "{\"payload\":";

// What follows the payload in a CacheItem's JSON.
std::string cache_item_tail(const CacheItem& item) {
  std::string out = ",\"updatedAt\":";
  append_integer(out, item.updated_at);
  out += ",\"expiresAt\":";
  if (item.expires_at) append_integer(out, *item.expires_at);
  else out += "null";
  out += '}';
  return out;
}

}  // namespace

void append_json(std::string& out, const CacheItem& item) {
  out += kCacheItemHead;
  json::write_string(out, item.payload);
  out += cache_item_tail(item);
}

// The payload always goes apart, at index -1 where the outbox answer uses the element's index.
framework::AnswerInParts cache_item_answer(CacheItem item) {
  framework::AnswerInParts parts;
  parts.skeleton = kCacheItemHead;
  parts.append_apart(-1, "payload", std::move(item.payload));
  parts.skeleton += cache_item_tail(item);
  return parts;
}

void append_json(std::string& out, const OutboxItem& item) {
  append_outbox_head(out, item);
  json::write_string(out, item.payload);
  append_outbox_tail(out, item);
}

void append_json(std::string& out, const OfflineAccount& account) {
  out += "{\"namespace\":";
  json::write_string(out, account.ns);
  out += ",\"label\":";
  json::write_string(out, account.label);
  out += '}';
}

// The loop runs over all ten entries without stopping; because the names differ, at most one of
// them matches.
bool desktop_command_handler(framework::ManagedState& state, framework::CommandCall& call) {
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (c.name == call.name) command = &c;
  }
  if (!command) return false;

  // The page gets one answer even when a store operation throws (out of memory, a
  // fault in a library): the process must not die from a call.
  try {
    Outcome outcome = run(*command, state, call);
    // Visiting the variant hands either the JSON string or the parts answer to resolve.
    if (outcome) std::visit([&](auto& answer) { call.answer.resolve(std::move(answer)); }, *outcome);
    else call.answer.reject_message(outcome.error());
  } catch (const std::exception& e) {
    // Building the rejection can itself throw, for example when out of memory; the inner catch
    // swallows that, so the handler itself never throws.
    try {
      call.answer.reject_message("opdracht " + call.name + " mislukt: " + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      call.answer.reject_message("opdracht " + call.name + " mislukt");
    } catch (...) {
    }
  }
  // True for every matched command, whether it was resolved, rejected, or the rejection failed.
  return true;
}

}  // namespace velmora::store
