// The command handler against a real store in a temporary folder, with the in-memory
// credential store. Input: a selector byte, then (for a free name) the command name up
// to a line break, then the body: JSON text, or raw bytes when the selector says so or
// the text does not parse.
// Checks: every call of the ten names is taken and answered exactly once, any other
// name is left unanswered; no exception reaches the answer; a success answer is JSON,
// a rejection a JSON string; a body read as far as the command reads it is the value,
// or has the error, that parse gives.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop_store/command_handler.hpp"
#include "desktop_store/desktop_store.hpp"
#include "framework/command.hpp"
#include "framework/managed_state.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "platform/json.hpp"

namespace {

using namespace velmora;

constexpr std::string_view kCommands[] = {
    "desktop_cache_get",        "desktop_cache_put",        "desktop_cache_clear_scope",
    "desktop_outbox_enqueue",   "desktop_outbox_pending",   "desktop_outbox_succeeded",
    "desktop_outbox_failed",    "desktop_offline_accounts", "desktop_offline_configure",
    "desktop_offline_unlock",
};

struct World {
  std::filesystem::path dir;
  platform::MemoryCredentialStore credentials;
  platform::FixedClock clock{1'700'000'000};
  framework::ManagedState state;
  framework::ManagedState empty_state;

  World() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-handler-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    auto store = store::DesktopStore::open(dir, credentials, clock);
    if (!store) std::abort();
    state.manage(std::move(*store));
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  framework::CommandCall call;
  if (selector < 200) {
    call.name = kCommands[selector % std::size(kCommands)];
  } else {
    auto nl = rest.find('\n');
    call.name = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  auto parsed = platform::json::parse(rest);
  // The bridge reads a body only as far as its command does: the same value and errors.
  auto deferred = platform::json::parse_deferred(rest, nullptr);
  if (bool(deferred) != bool(parsed)) std::abort();
  if (!parsed && deferred.error().message != parsed.error().message) std::abort();
  const bool raw = (selector & 0x40) || !parsed;
  if (raw) {
    call.body = framework::RawBytes{std::vector<std::uint8_t>(rest.begin(), rest.end())};
  } else {
    call.body = std::move(*deferred);
  }

  int answers = 0;
  bool ok = false;
  std::string text;
  call.answer = framework::AnswerChannel([&](bool success, std::string json_text) {
    ++answers;
    ok = success;
    text = std::move(json_text);
  });

  // Now and then a call finds no store; time moves so that expiry and retry show.
  framework::ManagedState& state = (selector % 37 == 36) ? w.empty_state : w.state;
  w.clock.advance(selector % 5);
  bool taken = false;
  try {
    taken = store::desktop_command_handler(state, call);
  } catch (...) {
    std::abort();
  }

  bool known = false;
  for (auto c : kCommands) known = known || c == call.name;
  if (taken != known) std::abort();
  if (answers != (taken ? 1 : 0)) std::abort();
  if (!raw && platform::json::to_string(std::get<platform::json::Value>(call.body)) != platform::json::to_string(*parsed))
    std::abort();
  if (!taken) return 0;

  auto answer = platform::json::parse(text);
  if (!answer) std::abort();
  if (!ok) {
    if (answer->kind() != platform::json::Value::Kind::string) std::abort();
    if (answer->as_string().starts_with("opdracht ")) std::abort();  // an exception escaped the store
  }
  return 0;
}
