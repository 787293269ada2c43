// The application handle's restart: carried out by the main thread's event loop once
// the work running there has finished, and reported back to the caller when the new
// program cannot be started.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "framework/app_handle.hpp"
#include "framework/app_handle_shared.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::framework {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

AppHandle handle_for(const std::string& program) {
  auto shared = std::make_shared<AppHandle::Shared>();
  shared->program_path = program;
  return AppHandle(shared);
}

gboolean run_boxed(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

TEST(AppHandleRestartTest, RunsOnTheMainLoopAfterTheRunningWork) {
  velmora::testing::TempDir dir;
  const fs::path program = dir / "program", marker = dir / "command-finished", report = dir / "report";
  // The "new program" records whether the command had finished when it started, and
  // its arguments.
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n"
           << "if [ -e '" << marker.string() << "' ]; then echo after; else echo before; fi > '" << report.string()
           << "'\nfor a in \"$@\"; do echo \"$a\"; done >> '" << report.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    AppHandle app = handle_for(program.string());
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // A command on the main thread; meanwhile another thread asks for the restart.
    std::function<void()> command = [&] {
      std::thread([app] { (void)app.restart(); }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::ofstream(marker) << "done";
    };
    g_idle_add(run_boxed, &command);
    g_timeout_add(10000, [](gpointer) -> gboolean { ::_exit(3); }, nullptr);
    g_main_loop_run(loop);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string expected = "after\n";
  for (const auto& a : platform::start_arguments()) expected += a + "\n";
  EXPECT_EQ(read_file(report), expected);
}

TEST(AppHandleRestartTest, AProgramThatCannotStartIsReportedAndTheLoopRunsOn) {
  AppHandle app = handle_for("/nonexistent/velmora");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  platform::Result<void> restarted;
  bool loop_ran_on = false;
  std::thread asker([&] {
    restarted = app.restart();
    app.run_on_main([&] {
      loop_ran_on = true;
      g_main_loop_quit(loop);
    });
  });
  guint guard = g_timeout_add(10000, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  asker.join();
  g_source_remove(guard);
  g_main_loop_unref(loop);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message, "cannot start /nonexistent/velmora: No such file or directory");
  EXPECT_TRUE(loop_ran_on);
}

}  // namespace
}  // namespace velmora::framework
