// Stand-in until the update flow lands: no update check.
#pragma once

#include <memory>

#include "framework/app_handle.hpp"
#include "framework/application.hpp"

namespace velmora::app {

inline void update_thread_body(framework::AppHandle) {}
inline std::unique_ptr<framework::Plugin> make_updater_service() { return nullptr; }

}  // namespace velmora::app
