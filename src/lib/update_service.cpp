// The update flow over the running application: the framework's dialogs and restart,
// and the updater made from the compiled configuration.
#include <memory>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "framework/app_handle.hpp"
#include "framework/application.hpp"
#include "framework/dialogs.hpp"
#include "lib/update_flow.hpp"
#include "platform/process.hpp"

namespace velmora::app {
namespace {

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

#ifdef _WIN32
constexpr const char* kTarget = "windows";
#else
constexpr const char* kTarget = "linux";
#endif

// The updater's settings as read when the application was built; kept in the
// application's managed state for the update thread.
struct UpdaterSettings {
  updater::UpdaterConfig config;
};

class UpdaterPlugin final : public framework::Plugin {
 public:
  std::expected<void, std::string> build(framework::Application& app) override {
    config::UpdaterPluginConfig plugin = config::make_app_config().updater;
    auto settings = std::make_unique<UpdaterSettings>();
    updater::UpdaterConfig& c = settings->config;
    c.endpoints = plugin.endpoints;
    c.pubkey = plugin.pubkey;
    c.install_mode = plugin.windows_install_mode;
    c.current_version = app.context().package.version;
    c.product_name = app.context().package.name;
    c.start_args = platform::start_arguments();
    // Read now: once the file is replaced the system reports it as deleted.
    if (auto path = platform::current_program_path()) c.program_path = *path;
    c.target = kTarget;
    c.arch = kArch;
    c.bundle_type = std::string(config::kBundleType);
    if (auto made = updater::Updater::create(c); !made) return std::unexpected(made.error().message);
    app.state().manage(std::move(settings));
    return {};
  }
};

class FrameworkUpdateHost final : public UpdateHost {
 public:
  explicit FrameworkUpdateHost(framework::AppHandle app) : app_(std::move(app)) {}

  platform::Result<std::unique_ptr<updater::UpdateService>> updater() override {
    const UpdaterSettings* settings = app_.state().try_get<UpdaterSettings>();
    if (!settings) return platform::fail("the updater service is not registered");
    updater::UpdaterConfig config = settings->config;
#ifdef _WIN32
    // The installer start ends the process without the event loop: the framework's
    // clean-up runs first, on this thread. Set here rather than in the stored settings,
    // which the handle's own state owns.
    config.before_exit = [app = app_] { app.cleanup_before_exit(); };
#endif
    auto made = updater::Updater::create(std::move(config));
    if (!made) return std::unexpected(made.error());
    return std::make_unique<updater::Updater>(std::move(*made));
  }

  bool ask(std::string_view message, std::string_view title, std::string_view ok_label,
           std::string_view cancel_label) override {
    framework::MessageDialog d;
    d.title = title;
    d.message = message;
    d.buttons = {std::string(ok_label), std::string(cancel_label)};
    return framework::show_blocking(app_, d) == 0;
  }

  void notify(std::string_view message, std::string_view title) override {
    framework::MessageDialog d;
    d.title = title;
    d.message = message;
    d.buttons = {"OK"};
    (void)framework::show_blocking(app_, d);
  }

  platform::Result<void> restart() override { return app_.restart(); }

 private:
  framework::AppHandle app_;
};

}  // namespace

void update_thread_body(framework::AppHandle app) noexcept {
  std::shared_ptr<UpdateHost> host;
  try {
    host = std::make_shared<FrameworkUpdateHost>(std::move(app));
  } catch (...) {
    return;  // no memory for the host: no check this start
  }
  update_thread_body(std::move(host));
}

std::unique_ptr<framework::Plugin> make_updater_service() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace velmora::app
