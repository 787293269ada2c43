// The state behind every AppHandle (framework internal).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/process.hpp"

#include "framework/app_handle.hpp"

namespace velmora::framework {

struct AppHandle::Shared {
  ManagedState state;
  PackageInfo package;
  std::atomic<int> exit_code{0};
  std::function<void()> quit;  // main thread only
  // Read at start: once an update has renamed a new file over the program, the running
  // image's own link names the deleted old one.
  std::string program_path = platform::current_program_path().value_or(std::string());
};

}  // namespace velmora::framework
