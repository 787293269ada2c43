// The framework's side of one application command call.
#pragma once

#include <string>
#include <string_view>

#include "framework/command.hpp"
#include "framework/managed_state.hpp"

namespace velmora::framework {

// Hands `call` to `handler` and makes sure the page gets exactly one answer: a name
// the handler does not take is rejected with command_not_found(name); an exception
// that escapes the handler, or a taken call left unanswered, is rejected with a
// message. Never throws. Runs on the thread that delivers the page's calls.
void dispatch(const CommandHandler& handler, ManagedState& state, CommandCall& call);

// "Command {name} not found", the name as platform::quoted gives it.
std::string command_not_found(std::string_view name);

// The rejection of a call whose handler needs managed state of a type that was never
// registered: names the handler's `field` and the `command`.
std::string state_not_managed(std::string_view field, std::string_view command);

}  // namespace velmora::framework
