/*
 * Starts the application. run registers the plugins, the command handler and setup_hook, builds
 * the framework context on a separate thread with a fixed stack, and then hands control to the
 * framework. setup_hook later opens the desktop store and starts a detached update thread. Every
 * fatal failure goes through die, which prints one line and ends the process at once with the
 * context failure code.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "desktop_store/command_handler.hpp"
#include "desktop_store/desktop_store.hpp"
#include "framework/dialogs.hpp"
#include "framework/path_resolver.hpp"
#include "lib/update_flow.hpp"

namespace velmora::app {
namespace {

constexpr const char* kContextThreadName = "app-context";

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // std::_Exit skips atexit handlers and static destructors, so stderr is flushed by hand just
  // before it.
  std::_Exit(CONTEXT_FAILURE_EXIT_CODE);
}

struct ThreadJob {
  const char* name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Any error from naming the thread is ignored, and the body runs regardless.
  pthread_setname_np(pthread_self(), job->name);
  job->body();
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack.
std::optional<framework::Context> build_context_on_thread() {
  std::optional<framework::Context> result;
  int rc = run_on_thread_with_stack(CONTEXT_THREAD_STACK_BYTES, kContextThreadName, [&result] {
    // No exception may escape the thread's body. An exception is reported by its what() text and
    // leaves the result empty, which run treats the same as a failed build.
    try {
      result = context_thread_body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      result.reset();
    }
  });
  // A nonzero code means the thread was never created, so the body never ran.
  if (rc != 0) die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  return result;
}

}  // namespace

std::expected<void, std::string> setup_hook(framework::Application& app) {
  auto* paths = app.state().try_get<framework::PathResolver>();
  if (!paths) die("Failed to setup app: the path resolver is not registered");
  auto dir = paths->app_local_data_dir();
  if (!dir) return std::unexpected("desktop cachepad ontbreekt: " + dir.error().message);

  auto store = store::DesktopStore::open(*dir);
  if (!store) return std::unexpected(store.error().message);
  app.state().manage(std::move(*store));

  framework::AppHandle handle = app.handle();
  try {
    // The thread is detached, so setup returns without waiting for any update work. It owns only
    // its copy of the handle.
    std::thread([handle] { update_thread_body(handle); }).detach();
  } catch (const std::system_error& e) {
    die(std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

int run_on_thread_with_stack(std::size_t stack_bytes, const char* name, std::function<void()> body) {
  ThreadJob job{name, std::move(body)};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // The thread is created only if the stack size was accepted. The join holds this frame until the
  // body finishes, so the job passed by address stays valid.
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(thread, nullptr);
  return rc;
}

void run() {
  framework::Application app;
  app.register_plugin(std::make_unique<framework::DialogService>());
  app.register_plugin(make_updater_service());
  app.set_command_handler(store::desktop_command_handler);
  app.set_setup(setup_hook);

  std::optional<framework::Context> context = build_context_on_thread();
  if (!context) die("failed to create the generated application context");

  auto status = app.run(std::move(*context));
  if (!status) die("error while running the application: " + status.error());
  std::fflush(stdout);
  std::exit(*status);
}

}  // namespace velmora::app
