#include "framework/core_commands.hpp"

#include <string>
#include <memory>

namespace velmora::framework {
namespace {

namespace json = platform::json;

void answer_string(CommandCall& call, std::string_view text) {
  std::string out;
  json::write_string(out, text);
  call.answer.resolve(std::move(out));
}

// The argument `key` of `call`, or null when the body is bytes or lacks it.
const json::Value* argument(CommandCall& call, std::string_view key) {
  auto* value = std::get_if<json::Value>(&call.body);
  return value ? value->find(key) : nullptr;
}

}  // namespace

CoreCommands make_core_commands(const PackageInfo& package, WindowAccess window) {
  auto win = std::make_shared<WindowAccess>(std::move(window));
  CoreCommands commands;
  commands.emplace(kCoreAppVersion, [v = package.version](CommandCall& c) { answer_string(c, v); });
  commands.emplace(kCoreAppName, [v = package.name](CommandCall& c) { answer_string(c, v); });
  commands.emplace(kCoreAppIdentifier, [v = package.identifier](CommandCall& c) { answer_string(c, v); });
  commands.emplace(kCoreWindowTitle, [win](CommandCall& c) { answer_string(c, win->title()); });
  commands.emplace(kCoreWindowSetTitle, [win](CommandCall& c) {
    const json::Value* value = argument(c, "value");
    if (!value || value->kind() != json::Value::Kind::string) {
      c.answer.reject_message("invalid args `value` for command `" + c.name + "`: expected a string");
      return;
    }
    win->set_title(value->as_string());
    c.answer.resolve("null");
  });
  commands.emplace(kCoreWindowInnerSize, [win](CommandCall& c) {
    auto [w, h] = win->inner_size();
    c.answer.resolve("{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}");
  });
  commands.emplace(kCoreWebviewSetZoom, [win](CommandCall& c) {
    const json::Value* value = argument(c, "value");
    double level = 0;
    if (value && value->kind() == json::Value::Kind::floating) level = value->as_double();
    if (value && value->kind() == json::Value::Kind::unsigned_integer) level = static_cast<double>(value->as_unsigned());
    if (!(level > 0 && level <= 10)) {
      c.answer.reject_message("invalid args `value` for command `" + c.name + "`: expected a zoom level above 0");
      return;
    }
    win->set_zoom(level);
    c.answer.resolve("null");
  });
  return commands;
}

}  // namespace velmora::framework
