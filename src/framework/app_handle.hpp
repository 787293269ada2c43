// A handle on the running application that any thread may own and copy: its managed
// state, work queued onto the main thread, and the two ways out (exit, restart).
#pragma once

#include <functional>
#include <memory>

#include "framework/context.hpp"
#include "framework/managed_state.hpp"
#include "platform/error.hpp"

namespace velmora::framework {

class AppHandle {
 public:
  struct Shared;
  explicit AppHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  ManagedState& state() const;
  const PackageInfo& package() const;

  // Queues `work` to run on the main thread inside the event loop. Thread-safe.
  void run_on_main(std::function<void()> work) const;

  // Ends the event loop; the process then ends with `code`. Thread-safe.
  void exit(int code) const;

  // Replaces the process with a fresh start of the same program file and the same
  // arguments. From another thread the restart is queued onto the main thread's event
  // loop (so the work running there finishes first) and the caller waits for it.
  // Returns only when the program cannot be started, with the reason; the application
  // then runs on. Thread-safe.
  platform::Result<void> restart() const;

#ifdef _WIN32
  // Releases the windows and the application's resources ahead of an exit that does
  // not go through the event loop (the updater's start of an installer). Any thread;
  // returns when done. Provided by the Windows host of the framework.
  void cleanup_before_exit() const;
#endif

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::framework
