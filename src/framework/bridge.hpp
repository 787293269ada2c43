// The message bridge's decision for one call, apart from the web view: permission
// check first, then the body is read, then the call goes to its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command.hpp"
#include "framework/context.hpp"
#include "framework/managed_state.hpp"

namespace velmora::framework {

// Bytes read where they arrived (a body of several MiB is not copied on its way to the
// reader): the view, and whatever keeps it alive.
struct ArrivedBytes {
  std::span<const std::uint8_t> view;
  std::shared_ptr<const void> owner;

  std::string_view text() const { return {reinterpret_cast<const char*>(view.data()), view.size()}; }

  // Bytes that own a copy of `text`.
  static ArrivedBytes copy_of(std::string_view text);
};

// A text sent apart: its member's key and its bytes, both read in place. What keeps
// them alive is held once per call or per file (IncomingCall::text_owners), not once
// per text: a call of millions of short texts costs little more per text than its
// bytes on the wire.
struct TextApart {
  std::string_view key;
  std::span<const std::uint8_t> view;

  std::string_view text() const { return {reinterpret_cast<const char*>(view.data()), view.size()}; }
};

// A call as it arrives from a frame, before anything of it is read.
struct IncomingCall {
  // Exactly as the page sent it. Read in place: a refused name of several hundred MiB
  // is never copied.
  ArrivedBytes name;
  CallOrigin origin;
  // False when the function that made the call belongs to a document that is no longer
  // its frame's current one: the call is refused unread.
  bool from_current_document = true;
  bool raw_bytes = false;
  ArrivedBytes body;  // a JSON text, or the raw bytes
  // Long texts of members of a JSON body that is an object, sent apart: each is the
  // value of the member with that key, which the JSON text holds as "".
  std::vector<TextApart> texts;
  // What keeps the texts alive. One that holds the bytes of a text alone, and no key,
  // comes with that text's index and is let go once the text is placed (a sealed file
  // is unmapped); every other, with SIZE_MAX, once all are.
  std::vector<std::pair<std::size_t, std::shared_ptr<const void>>> text_owners;
  // More texts sent apart, not read yet: how many, and how to append them to `texts`
  // (or set `texts_error`). Read only for an allowed call whose body has room for them.
  std::size_t unread_texts = 0;
  std::function<void(IncomingCall&)> read_texts;
  // Why a text sent apart could not be read, if one could not.
  std::string texts_error;
  AnswerChannel answer;

  // Appends a text sent apart that keeps copies of `key` and `text`.
  void add_text_copy(std::string_view key, std::string_view text);
};

// The framework's own commands, by key ("plugin:app|version").
using CoreCommand = std::function<void(CommandCall& call)>;
using CoreCommands = std::map<std::string, CoreCommand, std::less<>>;

// Answers `call` exactly once. A call from a document that is no longer current is
// refused ("Command {} not allowed by ACL", the name as platform::quoted gives it)
// without asking the check, a call the check refuses gets the check's message, and in
// both cases nothing else is looked at or run: neither the body nor any text sent
// apart. More texts than the body could have empty members for are rejected unread; a
// body that is not JSON, or whose texts sent apart do not fit it, is rejected; a core
// key goes to `core`, every other to `handler` (unhandled names: "Command {} not
// found"). REQUIRES: main thread.
void route_call(IncomingCall call, const PermissionCheck& check, const CoreCommands& core,
                const CommandHandler& handler, ManagedState& state);

}  // namespace velmora::framework
