#include "lib/update_flow.hpp"

#include "platform/log.hpp"

namespace velmora::app {

using platform::log::Level;

std::string question_message(std::string_view version) {
  return "Velmora " + std::string(version) + " is beschikbaar. Wil je de update nu installeren?";
}

platform::Result<std::optional<updater::Update>> check_update_task(UpdateHost& host) {
  auto service = host.updater();
  if (!service) return std::unexpected(service.error());
  return (*service)->check();
}

platform::Result<void> install_update_task(UpdateHost& host, const updater::Update& update) {
  auto service = host.updater();
  if (!service) return std::unexpected(service.error());
  return (*service)->download_and_install(
      update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
}

void update_thread_body(std::shared_ptr<UpdateHost> host) {
  auto checked = check_update_task(*host);
  if (!checked) {
    VELMORA_LOG(Level::warn, kLogTarget, kLogTarget, "update check failed: " + checked.error().message);
    return;
  }
  if (!*checked) return;
  const updater::Update& update = **checked;

  if (!host->ask(question_message(update.version), kQuestionTitle, kInstallLabel, kLaterLabel)) return;

  auto installed = install_update_task(*host, update);
  if (installed) {
    host->restart();
    return;
  }
  VELMORA_LOG(Level::error, kLogTarget, kLogTarget, "update installation failed: " + installed.error().message);
  host->notify(kFailureMessage, kFailureTitle);
}

}  // namespace velmora::app
