// Native message dialogs: shown by the main loop, waited for by another thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/application.hpp"

namespace velmora::framework {

// The native message dialog service. Registered on the builder before the build.
class DialogService final : public Plugin {
 public:
  std::expected<void, std::string> build(Application&) override { return {}; }
};

struct MessageDialog {
  enum class Kind { info, warning, error, question };
  Kind kind = Kind::info;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // the first is the default (Enter)
};

// Shows `dialog` without an owner window and blocks until the user answers; the main
// loop keeps serving the window meanwhile. Returns the index of the chosen button,
// or nothing when the dialog was closed or dismissed with Escape.
// REQUIRES: not the main thread; the event loop is running or about to run.
std::optional<int> show_blocking(const AppHandle& app, const MessageDialog& dialog);

}  // namespace velmora::framework
