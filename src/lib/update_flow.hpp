// The once-per-start update flow: check, ask, install, then restart or report.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "updater/updater.hpp"

namespace velmora::framework {
class AppHandle;
class Plugin;
}  // namespace velmora::framework

namespace velmora::app {

// What the flow needs of the running application. The application's implementation
// runs each dialog on the main loop and blocks the calling thread until it closes.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;

  // The updater made from the compiled configuration; an error when it cannot be made.
  virtual platform::Result<std::unique_ptr<updater::UpdateService>> updater() = 0;

  // A question with an OK/Cancel pair labelled `ok_label` and `cancel_label`, the first
  // the default, no owner window. True only when the first button was chosen; Escape
  // or closing the dialog is false. Blocks until answered.
  virtual bool ask(std::string_view message, std::string_view title, std::string_view ok_label,
                   std::string_view cancel_label) = 0;

  // A notice with a single OK button, no owner window. Blocks until closed.
  virtual void notify(std::string_view message, std::string_view title) = 0;

  // Restarts the application with the program file now installed and the same
  // arguments, from the main thread's event loop. Returns only when the new program
  // cannot be started, with the reason; the application then runs on.
  virtual platform::Result<void> restart() = 0;
};

// Outcome of `check_update_task`: nothing, an available update, or an error.
platform::Result<std::optional<updater::Update>> check_update_task(UpdateHost& host);

// Outcome of `install_update_task`: success or an error.
platform::Result<void> install_update_task(UpdateHost& host, const updater::Update& update);

// The update thread's body; owns the host for the thread's life. Runs once per start.
// Nothing thrown leaves it: an exception during the check fails the check, one during
// the installation or the restart fails the installation.
void update_thread_body(std::shared_ptr<UpdateHost> host) noexcept;

// The same over the running application: its dialogs, its restart and the updater
// that `make_updater_service` set up. Defined with the framework (update_service.cpp).
void update_thread_body(framework::AppHandle app) noexcept;

// The updater service: when the application is built it reads the compiled updater
// settings and fails the build when the updater cannot be made from them.
std::unique_ptr<framework::Plugin> make_updater_service();

// The dialogs' fixed texts.
inline constexpr std::string_view kQuestionTitle = "Velmora-update beschikbaar";
inline constexpr std::string_view kInstallLabel = "Nu installeren";
inline constexpr std::string_view kLaterLabel = "Later";
inline constexpr std::string_view kFailureMessage =
    "De update kon niet worden ge\xC3\xAFnstalleerd. Probeer het later opnieuw.";
inline constexpr std::string_view kFailureTitle = "Velmora-update mislukt";
inline constexpr std::string_view kLogTarget = "velmora_planner_lib";

std::string question_message(std::string_view version);

}  // namespace velmora::app
