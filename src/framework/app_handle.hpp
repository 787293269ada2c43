// A handle on the running application that any thread may own and copy: its managed
// state, work queued onto the main thread, and the two ways out (exit, restart).
#pragma once

#include <functional>
#include <memory>

#include "framework/context.hpp"
#include "framework/managed_state.hpp"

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
  // arguments. Returns only when that fails. Thread-safe.
  void restart() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::framework
