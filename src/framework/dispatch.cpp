#include "framework/dispatch.hpp"

#include <exception>
#include <string>

namespace velmora::framework {

void dispatch(const CommandHandler& handler, ManagedState& state, CommandCall& call) {
  bool taken = false;
  try {
    taken = handler && handler(state, call);
  } catch (const std::exception& e) {
    call.answer.reject_message(e.what());
    return;
  } catch (...) {
    call.answer.reject_message("command handler failed");
    return;
  }
  if (!taken) call.answer.reject_message("Command " + call.name + " not found");
}

}  // namespace velmora::framework
