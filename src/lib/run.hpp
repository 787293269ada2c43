// The application's start: assembly on the framework, the context thread and the
// setup hook. Every start-up failure ends the process with status 101 after one line
// on standard error.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "framework/application.hpp"
#include "framework/context.hpp"

namespace velmora::app {

inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8388608;
inline constexpr int CONTEXT_FAILURE_EXIT_CODE = 101;

// Assembles and runs the application; returns only through process exit: 0 after the
// window closes, 101 on any start-up failure. REQUIRES: main thread, called once.
[[noreturn]] void run();

// Opens the store in the local data folder, registers it as managed state and starts
// the update thread. Fails with "desktop cachepad ontbreekt: " + the resolver's text,
// or with the store's message unchanged. REQUIRES: main thread, before any call.
std::expected<void, std::string> setup_hook(framework::Application& app);

// Builds the framework context from the compiled configuration. On failure its
// message has gone to standard error and the result is empty. Runs on the context
// thread.
std::optional<framework::Context> context_thread_body();

// Runs `body` on a new thread named `name` (at most 15 characters) with a stack of
// `stack_bytes`, and waits for it. Returns 0, or the thread API's error number when
// the thread cannot be created (then `body` has not run). std::thread cannot set a
// stack size, hence the platform's thread API.
int run_on_thread_with_stack(std::size_t stack_bytes, const char* name, std::function<void()> body);

}  // namespace velmora::app
