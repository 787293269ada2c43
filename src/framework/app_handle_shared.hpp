// The state behind every AppHandle (framework internal).
#pragma once

#include <atomic>
#include <functional>

#include "framework/app_handle.hpp"

namespace velmora::framework {

struct AppHandle::Shared {
  ManagedState state;
  PackageInfo package;
  std::atomic<int> exit_code{0};
  std::function<void()> quit;  // main thread only
};

}  // namespace velmora::framework
