#include "framework/app_handle.hpp"

#include <glib.h>

#include <future>
#include <memory>
#include <string>

#include "framework/app_handle_shared.hpp"

namespace velmora::framework {

ManagedState& AppHandle::state() const { return shared_->state; }
const PackageInfo& AppHandle::package() const { return shared_->package; }

void AppHandle::run_on_main(std::function<void()> work) const {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void AppHandle::exit(int code) const {
  shared_->exit_code.store(code);
  auto shared = shared_;
  run_on_main([shared] {
    if (shared->quit) shared->quit();
  });
}

platform::Result<void> AppHandle::restart() const {
  // The program file at the path it had at start (an update may have replaced it), and
  // the same arguments.
  std::string program = shared_->program_path.empty() ? "/proc/self/exe" : shared_->program_path;
  auto start = [program = std::move(program)] { return platform::exec_program(program, platform::start_arguments()); };
  if (g_main_context_is_owner(g_main_context_default())) return start();
  auto outcome = std::make_shared<std::promise<platform::Result<void>>>();
  std::future<platform::Result<void>> answer = outcome->get_future();
  run_on_main([outcome, start] { outcome->set_value(start()); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop dropped the work without running it: it is shutting down.
    return platform::fail("the application is ending; it was not restarted");
  }
}

}  // namespace velmora::framework
