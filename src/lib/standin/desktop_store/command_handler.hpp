// Stand-in until the desktop command handler lands: takes no call.
#pragma once

#include "framework/command.hpp"
#include "framework/managed_state.hpp"

namespace velmora::store {

inline bool desktop_command_handler(framework::ManagedState&, framework::CommandCall&) { return false; }

}  // namespace velmora::store
