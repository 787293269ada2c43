// The desktop application: builder, window "main" with its web view, the local
// origin, the message bridge and the event loop (GTK 3, WebKitGTK 4.1).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "framework/context.hpp"
#include "framework/managed_state.hpp"

namespace velmora::framework {

class Application;

// A service registered on the builder; it reads its configuration when the
// application is built. An error fails the build.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::expected<void, std::string> build(Application& app) = 0;
};

// Runs once on the main thread, after the window exists and before the loop handles
// any event. An error is the hook's message.
using SetupHook = std::function<std::expected<void, std::string>(Application& app)>;

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void register_plugin(std::unique_ptr<Plugin> plugin);
  void set_command_handler(CommandHandler handler);
  void set_setup(SetupHook hook);

  ManagedState& state();
  AppHandle handle();
  const Context& context() const;

  // Builds the application from `context`, creates the window, calls the setup hook
  // and runs the event loop until the application ends. Returns the exit status on a
  // normal end, or the error of a failed build. A failing window creation or setup
  // hook is fatal: its line goes to standard error and the process ends with 101.
  // REQUIRES: main thread; called once.
  std::expected<int, std::string> run(Context context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::framework
