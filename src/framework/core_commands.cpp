/*
 * Builds the framework's core command table, in which each handler answers its call with one JSON
 * string; the package version and name are copied into their handlers when the table is built.
 */
#include "framework/core_commands.hpp"

#include <memory>
#include <string>

namespace velmora::framework {
namespace {

void answer_string(CommandCall& call, std::string_view text) {
  std::string out;
  platform::json::write_string(out, text);
  call.answer.resolve(std::move(out));
}

}  // namespace

CoreCommands make_core_commands(const PackageInfo& package, WindowAccess window) {
  CoreCommands commands;
  commands.emplace(kCoreAppVersion, [v = package.version](CommandCall& c) { answer_string(c, v); });
  commands.emplace(kCoreAppName, [v = package.name](CommandCall& c) { answer_string(c, v); });
  // The title is asked for on each call, so a later change to the title shows in the answer.
  commands.emplace(kCoreWindowTitle, [title = std::move(window.title)](CommandCall& c) { answer_string(c, title()); });
  return commands;
}

}  // namespace velmora::framework
