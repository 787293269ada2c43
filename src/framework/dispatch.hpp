// Hands an allowed call to the application's command handler.
#pragma once

#include "framework/command.hpp"
#include "framework/managed_state.hpp"

namespace velmora::framework {

// Calls `handler`; a call it does not take is rejected with "Command {} not found".
// An exception escaping the handler is answered as a rejection. The call is answered
// exactly once.
void dispatch(const CommandHandler& handler, ManagedState& state, CommandCall& call);

}  // namespace velmora::framework
