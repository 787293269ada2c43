/*
 * Runs the once-per-start update on its own thread: check through the host's updater, ask the
 * user, then download, install and restart. A failed check is only logged. A failed installation
 * or restart is logged and then shown in a notice. Exceptions from the check and install steps
 * become errors through guarded, and anything else thrown is swallowed at the end of the body.
 */
#include "lib/update_flow.hpp"

#include <exception>

#include "platform/log.hpp"

namespace velmora::app {

using platform::log::Level;

namespace {

// Runs `step`, turning anything it throws into an error of the step.
template <class T, class F>
platform::Result<T> guarded(F&& step) noexcept {
  // The inner try exists because building the error from e.what() can itself throw; control then
  // falls through to the fixed text.
  try {
    return step();
  } catch (const std::exception& e) {
    try {
      return platform::fail(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return platform::fail("unknown error");
}

}  // namespace

std::string question_message(std::string_view version) {
  return "Velmora " + std::string(version) + " is beschikbaar. Wil je de update nu installeren?";
}

platform::Result<std::optional<updater::Update>> check_update_task(UpdateHost& host) {
  auto service = host.updater();
  // The service returned by the host is owned by this call and released when it returns.
  if (!service) return std::unexpected(service.error());
  return (*service)->check();
}

platform::Result<void> install_update_task(UpdateHost& host, const updater::Update& update) {
  auto service = host.updater();
  if (!service) return std::unexpected(service.error());
  // Both callbacks do nothing, so no progress is shown while downloading.
  return (*service)->download_and_install(
      update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
}

void update_thread_body(std::shared_ptr<UpdateHost> host) noexcept {
  try {
    auto checked = guarded<std::optional<updater::Update>>([&] { return check_update_task(*host); });
    if (!checked) {
      VELMORA_LOG(Level::warn, kLogTarget, kLogTarget, "update check failed: " + checked.error().message);
      return;
    }
    // No update is available, so the flow ends quietly without any dialog.
    if (!*checked) return;
    const updater::Update& update = **checked;

    if (!host->ask(question_message(update.version), kQuestionTitle, kInstallLabel, kLaterLabel)) return;

    auto installed = guarded<void>([&]() -> platform::Result<void> {
      if (auto done = install_update_task(*host, update); !done) return done;
      // Restart runs only after a successful install, and its error is reported the same way as an
      // installation error.
      return host->restart();
    });
    if (installed) return;
    VELMORA_LOG(Level::error, kLogTarget, kLogTarget, "update installation failed: " + installed.error().message);
    host->notify(kFailureMessage, kFailureTitle);
  } catch (...) {
    // A dialog or the log itself failed; the flow has nothing left to show with.
  }
}

}  // namespace velmora::app
