// The native entry of the ten page-callable desktop_* commands, and the JSON forms of
// the records they answer with.
#pragma once

#include <string>

#include "desktop_store/records.hpp"
#include "framework/command.hpp"
#include "framework/managed_state.hpp"

namespace velmora::store {

// Takes a call to one of the ten desktop_* commands (exact, case-sensitive name):
// looks the DesktopStore up in `state`, reads the arguments from the call's body, runs
// one store operation and answers the call exactly once, then returns true. Any other
// name returns false and leaves the call unanswered for the framework. Never throws.
// Runs synchronously on the thread that delivers calls; holds no lock of its own while
// the store works.
bool desktop_command_handler(framework::ManagedState& state, framework::CommandCall& call);

// Append the compact JSON object of a record, members in their fixed order.
void append_json(std::string& out, const CacheItem& item);
void append_json(std::string& out, const OutboxItem& item);
void append_json(std::string& out, const OfflineAccount& account);

// A CacheItem's answer with its payload apart, so that the bridge need not escape it:
// its JSON text is exactly what append_json writes.
framework::AnswerInParts cache_item_answer(CacheItem item);

}  // namespace velmora::store
