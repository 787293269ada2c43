#include "framework/bridge.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <random>
#include <string>
#include <utility>

#include "framework/dispatch.hpp"
#include "platform/utf8.hpp"

namespace velmora::framework {

ArrivedBytes ArrivedBytes::copy_of(std::string_view text) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
  return {{owner->data(), owner->size()}, owner};
}

namespace {

// SipHash-2-4 under a key of this process, for tables keyed by what a page sends: a page
// cannot choose keys that all land in one slot.
std::uint64_t keyed_hash(std::string_view bytes) {
  static const std::array<std::uint64_t, 2> secret = [] {
    std::random_device device;
    std::array<std::uint64_t, 2> k{};
    for (auto& word : k) word = (std::uint64_t{device()} << 32) | device();
    return k;
  }();
  std::uint64_t v0 = secret[0] ^ 0x736f6d6570736575ULL, v1 = secret[1] ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = secret[0] ^ 0x6c7967656e657261ULL, v3 = secret[1] ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < 8; ++b) m |= std::uint64_t{static_cast<unsigned char>(bytes[i + b])} << (8 * b);
    absorb(m);
  }
  std::uint64_t last = std::uint64_t{bytes.size()} << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i)
    last |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i - whole));
  absorb(last);
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The distinct keys of the texts sent apart, each to the first text that names it.
// Texts are counted in 32 bits: a call has fewer than 2^32 bytes.
class KeyTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  explicit KeyTable(const std::vector<std::pair<std::string, ArrivedBytes>>& texts)
      : texts_(texts), slots_(std::bit_ceil(std::max<std::size_t>(2 * texts.size(), 8)), kNone) {}

  // The first text with text `i`'s key: `i` itself when none came before it.
  std::uint32_t add(std::uint32_t i) {
    std::uint32_t& slot = slot_of(texts_[i].first);
    if (slot == kNone) slot = i;
    return slot;
  }
  // The first text with `key`; kNone when no text has it.
  std::uint32_t find(std::string_view key) { return slot_of(key); }

 private:
  std::uint32_t& slot_of(std::string_view key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = keyed_hash(key) & mask;; at = (at + 1) & mask)
      if (slots_[at] == kNone || texts_[slots_[at]].first == key) return slots_[at];
  }
  const std::vector<std::pair<std::string, ArrivedBytes>>& texts_;
  std::vector<std::uint32_t> slots_;
};

// Puts each text sent apart in its member's place: the member must be there (the last
// one with its key, as Value::find has it), "", and no earlier text's, even an empty
// one's. One walk over the members, whatever their number.
std::expected<void, std::string> place_texts(platform::json::Value& body,
                                             std::vector<std::pair<std::string, ArrivedBytes>>& texts) {
  if (texts.empty()) return {};
  KeyTable table(texts);
  std::vector<std::uint32_t> first(texts.size());
  for (std::uint32_t i = 0; i < texts.size(); ++i) first[i] = table.add(i);
  std::vector<platform::json::Value*> member(texts.size(), nullptr);
  if (body.is_object())
    for (auto& [key, value] : body.as_object())
      if (std::uint32_t i = table.find(key); i != KeyTable::kNone) member[i] = &value;

  for (std::uint32_t i = 0; i < texts.size(); ++i) {
    auto& [key, bytes] = texts[i];
    platform::json::Value* target = first[i] == i ? member[i] : nullptr;
    if (!target || target->kind() != platform::json::Value::Kind::string || !target->as_string().empty())
      return std::unexpected("no empty member " + platform::quoted(key) + " for a text sent apart");
    const std::string_view text = bytes.text();
    if (!platform::is_valid_utf8(text))
      return std::unexpected("invalid UTF-8 in the text of member " + platform::quoted(key));
    target->as_string().assign(text);
    bytes = {};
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
    if (auto placed = place_texts(*value, in.texts); !placed) return reject_body(placed.error());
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
