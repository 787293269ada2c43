/*
 * Runs one command handler and turns each way it can end without an answer into a rejection. Every
 * rejection goes through reject_quietly, so no exception leaves dispatch.
 */
#include "framework/dispatch.hpp"

#include <exception>

#include "platform/utf8.hpp"

namespace velmora::framework {
namespace {

// Building the message can itself fail when memory runs out; the caller must not.
template <class MakeMessage>
void reject_quietly(CommandCall& call, MakeMessage make_message) noexcept {
  try {
    call.answer.reject_message(make_message());
  } catch (...) {
  }
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + platform::quoted(name) + " not found"; }

std::string state_not_managed(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`. Register the state with ManagedState::manage() before the command is called.";
}

void dispatch(const CommandHandler& handler, ManagedState& state, CommandCall& call) {
  try {
    // An empty handler counts as not taking the call.
    bool taken = handler && handler(state, call);
    if (!taken) {
      reject_quietly(call, [&] { return command_not_found(call.name); });
    } else if (!call.answer.answered()) {
      reject_quietly(call, [&] { return "command " + platform::quoted(call.name) + " returned without an answer"; });
    }
  } catch (const std::exception& e) {
    // If the handler answered before it threw, this rejection is dropped, because the channel
    // keeps only the first answer.
    reject_quietly(call, [&] { return "command " + platform::quoted(call.name) + " failed: " + e.what(); });
  } catch (...) {
    reject_quietly(call, [&] { return "command " + platform::quoted(call.name) + " failed"; });
  }
}

}  // namespace velmora::framework
