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

// A success given as a skeleton and long texts apart: the skeleton is the answer's JSON
// text with "" in each text's place. A place is a member of the answer itself (`item`
// -1) or of the answer's item at that index (the answer is then an array); `at` is where
// its "" starts in the skeleton, places in ascending order. The bridge may carry the
// texts as they are, neither escaped nor read back, so that an answer costs about what
// it carries.
struct AnswerInParts {
  struct Text {
    std::int64_t item = -1;
    std::string key;
    std::string text;  // UTF-8
    std::size_t at = 0;
  };
  std::string skeleton;
  std::vector<Text> texts;

  // Appends "" for `text`, the value of member `key` of `item`, to the skeleton.
  void append_apart(std::int64_t item, std::string key, std::string text) {
    texts.push_back({item, std::move(key), std::move(text), skeleton.size()});
    skeleton += "\"\"";
  }

  // The answer's JSON text.
  std::string json() const {
    std::size_t size = skeleton.size();
    for (const Text& t : texts) size += t.text.size() + 16;
    std::string out;
    out.reserve(size);
    std::size_t from = 0;
    for (const Text& t : texts) {
      out.append(skeleton, from, t.at - from);
      platform::json::write_string(out, t.text);
      from = t.at + 2;
    }
    out.append(skeleton, from);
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
  using PartsSink = std::function<void(AnswerInParts answer)>;

  AnswerChannel() = default;
  explicit AnswerChannel(Sink sink, PartsSink parts_sink = {})
      : state_(std::make_shared<State>(std::move(sink), std::move(parts_sink))) {}

  // Returns false when the call had been answered already.
  bool resolve(std::string json_text) { return answer(true, std::move(json_text)); }
  // A success given in parts: to the parts sink when there is one, else as its JSON
  // text to the sink.
  bool resolve(AnswerInParts parts) {
    if (!state_ || state_->done.exchange(true)) return false;
    if (state_->parts_sink) state_->parts_sink(std::move(parts));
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
    State(Sink s, PartsSink p) : sink(std::move(s)), parts_sink(std::move(p)) {}
    Sink sink;
    PartsSink parts_sink;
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
