#include "framework/bridge.hpp"

#include <expected>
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

// Puts each text sent apart in its member's place: the member must be there, and "".
std::expected<void, std::string> place_texts(platform::json::Value& body,
                                             std::vector<std::pair<std::string, ArrivedBytes>>& texts) {
  for (auto& [key, bytes] : texts) {
    std::string_view text(reinterpret_cast<const char*>(bytes.view.data()), bytes.view.size());
    platform::json::Value* member = body.find(key);
    if (!member || member->kind() != platform::json::Value::Kind::string || !member->as_string().empty())
      return std::unexpected("no empty member " + platform::quoted(key) + " for a text sent apart");
    if (!platform::is_valid_utf8(text))
      return std::unexpected("invalid UTF-8 in the text of member " + platform::quoted(key));
    member->as_string().assign(text);
    bytes = {};
  }
  return {};
}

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
  if (!in.texts_error.empty()) {
    call.answer.reject_message("invalid IPC body for command " + call.name + ": " + in.texts_error);
    return;
  }
  if (in.raw_bytes) {
    if (!in.texts.empty()) {
      call.answer.reject_message("invalid IPC body for command " + call.name + ": texts sent apart from bytes");
      return;
    }
    call.body = RawBytes{{in.body.view.begin(), in.body.view.end()}};
  } else {
    std::string_view text(reinterpret_cast<const char*>(in.body.view.data()), in.body.view.size());
    auto value = platform::json::parse(text);
    if (!value) {
      call.answer.reject_message("invalid IPC body for command " + call.name + ": " + value.error().message);
      return;
    }
    if (auto placed = place_texts(*value, in.texts); !placed) {
      call.answer.reject_message("invalid IPC body for command " + call.name + ": " + placed.error());
      return;
    }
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
