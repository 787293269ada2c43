// One command call from a page, as the message bridge hands it to a command handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace velmora::framework {

// A body of raw bytes: the page sent a Uint8Array or ArrayBuffer instead of JSON.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

using CommandBody = std::variant<platform::json::Value, RawBytes>;

// A success whose JSON text is an object with one long text member: `before` (up to
// and including the member's key and colon), the JSON string of `text`, then `after`.
// `key` is the member's key. The bridge may carry `text` as it is, neither escaped nor
// read back.
struct MemberAnswer {
  std::string before;
  std::string key;
  std::string text;  // UTF-8
  std::string after;

  // The answer's JSON text.
  // Built in one buffer: write_string sizes it exactly, with room for a short tail,
  // and a text of several MiB is neither moved nor copied again.
  std::string json() const {
    std::string out = before;
    platform::json::write_string(out, text);
    out += after;
    return out;
  }
};

// The one-shot answer of a call. Both sides carry JSON texts: a success is the JSON
// text of the result, a rejection the JSON text of the rejection value (for every
// rejection of this program a JSON string). The first answer wins; later ones are
// dropped. Thread-safe.
class AnswerChannel {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  using MemberSink = std::function<void(MemberAnswer answer)>;

  AnswerChannel() = default;
  explicit AnswerChannel(Sink sink, MemberSink member_sink = {})
      : state_(std::make_shared<State>(std::move(sink), std::move(member_sink))) {}

  // Returns false when the call had been answered already.
  bool resolve(std::string json_text) { return answer(true, std::move(json_text)); }
  // A success given in parts: to the member sink when there is one, else as its JSON
  // text to the sink.
  bool resolve(MemberAnswer parts) {
    if (!state_ || state_->done.exchange(true)) return false;
    if (state_->member_sink) state_->member_sink(std::move(parts));
    else if (state_->sink) state_->sink(true, parts.json());
    return true;
  }
  bool reject(std::string json_text) { return answer(false, std::move(json_text)); }
  // Rejects with `message` as a JSON string.
  bool reject_message(std::string_view message) {
    std::string text;
    platform::json::write_string(text, message);
    return reject(std::move(text));
  }

  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    State(Sink s, MemberSink m) : sink(std::move(s)), member_sink(std::move(m)) {}
    Sink sink;
    MemberSink member_sink;
    std::atomic<bool> done{false};
  };
  bool answer(bool ok, std::string json_text) {
    if (!state_ || state_->done.exchange(true)) return false;
    if (state_->sink) state_->sink(ok, std::move(json_text));
    return true;
  }
  std::shared_ptr<State> state_;
};

// Where a call came from, as the bridge established it.
struct CallOrigin {
  bool local = false;        // served by the application's own local origin
  std::string url;           // the calling frame's address
  std::string window_label;  // "main"
  std::string webview_label; // "main"
};

struct CommandCall {
  std::string name;
  CommandBody body;
  AnswerChannel answer;
  CallOrigin origin;
};

class ManagedState;

// Returns true when it took (and answered) the call; false leaves it to the framework,
// which rejects it with "Command {} not found".
using CommandHandler = std::function<bool(ManagedState& state, CommandCall& call)>;

}  // namespace velmora::framework
