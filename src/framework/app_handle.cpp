#include "framework/app_handle.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

void AppHandle::restart() const {
  // The same program file and the same arguments, read back from the kernel so that
  // nothing has to be carried from main().
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (args.empty()) args.emplace_back("velmora");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
}

}  // namespace velmora::framework
