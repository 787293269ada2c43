#include "framework/bridge.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "framework/dispatch.hpp"
#include "platform/keyed_hash.hpp"
#include "platform/utf8.hpp"

namespace velmora::framework {

ArrivedBytes ArrivedBytes::copy_of(std::string_view text) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
  return {{owner->data(), owner->size()}, owner};
}

void IncomingCall::add_text_copy(std::string_view key, std::string_view text) {
  auto owner = std::make_shared<std::string>();
  owner->reserve(key.size() + text.size());
  owner->append(key).append(text);
  const auto* at = reinterpret_cast<const std::uint8_t*>(owner->data());
  texts.push_back({{owner->data(), key.size()}, {at + key.size(), text.size()}});
  text_owners.emplace_back(SIZE_MAX, std::move(owner));
}

namespace {

// The distinct keys of the texts sent apart, each to the first text that names it.
// Texts are counted in 32 bits: a call has fewer than 2^32 bytes.
class KeyTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // At most two thirds full: a short probe, and 6 bytes a text.
  explicit KeyTable(const std::vector<TextApart>& texts)
      : texts_(texts), slots_(std::max<std::size_t>(texts.size() + texts.size() / 2, 8), kNone) {}

  // The first text with text `i`'s key: `i` itself when none came before it.
  std::uint32_t add(std::uint32_t i) {
    std::uint32_t& slot = slot_of(texts_[i].key);
    if (slot == kNone) slot = i;
    return slot;
  }

 private:
  std::uint32_t& slot_of(std::string_view key) {
    const std::size_t n = slots_.size();
    std::size_t at = static_cast<std::size_t>((platform::keyed_hash(key) >> 32) * n >> 32);
    for (;; at = at + 1 == n ? 0 : at + 1)
      if (slots_[at] == kNone || texts_[slots_[at]].key == key) return slots_[at];
  }
  const std::vector<TextApart>& texts_;
  std::vector<std::uint32_t> slots_;
};

// Puts each text sent apart in its member's place: the member must be there (the last
// one with its key, as Value::find has it), "", and no earlier text's, even an empty
// one's. Each key is looked up once, in time that the number of members hardly changes;
// a text's member stays where it is while others are found (Value::find).
std::expected<void, std::string> place_texts(platform::json::Value& body, const std::vector<TextApart>& texts,
                                             std::vector<std::pair<std::size_t, std::shared_ptr<const void>>>& owners) {
  if (texts.empty()) return {};
  std::ranges::stable_sort(owners, {}, &std::pair<std::size_t, std::shared_ptr<const void>>::first);
  std::size_t held = 0;
  KeyTable table(texts);
  for (std::uint32_t i = 0; i < texts.size(); ++i) {
    const TextApart& text = texts[i];
    // Looked up by key, not walked: a body read only as far as it is used stays so.
    platform::json::Value* target = table.add(i) == i ? body.find(text.key) : nullptr;
    if (!target || target->kind() != platform::json::Value::Kind::string || !target->as_string().empty())
      return std::unexpected("no empty member " + platform::quoted(text.key) + " for a text sent apart");
    if (!platform::is_valid_utf8(text.text()))
      return std::unexpected("invalid UTF-8 in the text of member " + platform::quoted(text.key));
    target->as_string().assign(text.text());
    while (held < owners.size() && owners[held].first <= i) owners[held++].second.reset();
  }
  return {};
}

// The most texts sent apart that a JSON text of `size` bytes has members for: each
// needs an empty member of its own, and the shortest object of n of them,
// {"":"",...}, has 6n + 1 bytes.
std::size_t most_texts(std::size_t size) { return size > 0 ? (size - 1) / 6 : 0; }

}  // namespace

void route_call(IncomingCall in, const PermissionCheck& check, const CoreCommands& core,
                const CommandHandler& handler, ManagedState& state) {
  if (!check || !in.from_current_document) {
    in.answer.reject_message("Command " + platform::quoted(in.name.text()) + " not allowed by ACL");
    return;
  }
  if (auto allowed = check(in.name.text(), in.origin); !allowed) {
    in.answer.reject_message(allowed.error());
    return;
  }

  CommandCall call{std::string(in.name.text()), RawBytes{}, std::move(in.answer), std::move(in.origin)};
  auto reject_body = [&call](std::string_view detail) {
    call.answer.reject_message("invalid IPC body for command " + call.name + ": " + std::string(detail));
  };
  const std::size_t texts = in.texts.size() + in.unread_texts;
  if (in.raw_bytes && texts > 0) return reject_body("texts sent apart from bytes");
  if (texts > most_texts(in.body.view.size())) return reject_body("more texts sent apart than the body has members");
  if (in.read_texts) in.read_texts(in);
  if (!in.texts_error.empty()) return reject_body(in.texts_error);
  if (in.raw_bytes) {
    call.body = RawBytes{{in.body.view.begin(), in.body.view.end()}};
  } else {
    std::string_view text(reinterpret_cast<const char*>(in.body.view.data()), in.body.view.size());
    // Read as far as the command reads it: a body of many small values is not built whole.
    auto value = platform::json::parse_deferred(text, in.body.owner);
    if (!value) return reject_body(value.error().message);
    auto placed = place_texts(*value, in.texts, in.text_owners);
    in.texts = {};
    in.text_owners = {};
    if (!placed) return reject_body(placed.error());
    call.body = std::move(*value);
  }

  if (auto it = core.find(call.name); it != core.end()) {
    try {
      it->second(call);
    } catch (const std::exception& e) {
      call.answer.reject_message(e.what());
    }
    if (!call.answer.answered()) call.answer.reject_message("Command " + call.name + " not answered");
    return;
  }
  dispatch(handler, state, call);
}

}  // namespace velmora::framework
