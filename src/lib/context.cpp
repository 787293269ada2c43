// The context thread's work: the compiled configuration, turned into what the
// framework runs with.
#include <cstdio>
#include <memory>

#include "config/app_context.hpp"
#include "framework/script_interface.hpp"
#include "lib/run.hpp"

namespace velmora::app {
namespace {

// Throttling is the only field that is reduced: every configured mode except disabled turns it on.
framework::WindowSettings window_settings(const config::WindowConfig& w) {
  framework::WindowSettings s;
  s.label = w.label;
  s.url = w.url;
  s.title = w.title;
  s.width = static_cast<int>(w.width);
  s.height = static_cast<int>(w.height);
  s.min_width = static_cast<int>(w.min_width);
  s.min_height = static_cast<int>(w.min_height);
  s.center = w.center;
  s.zoom_hotkeys = w.zoom_hotkeys_enabled;
  s.background = {w.background_color.r, w.background_color.g, w.background_color.b, w.background_color.a};
  s.devtools = w.devtools;
  s.background_throttling = w.background_throttling != config::BackgroundThrottling::disabled;
  return s;
}

}  // namespace

// Builds the context from the embedded shell assets. Either a build failure or a configuration
// without windows prints one line to standard error and gives an empty result. Only the first
// window is passed on.
std::optional<framework::Context> context_thread_body() {
  auto built = config::build_app_context(config::ShellAssets::embedded());
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return std::nullopt;
  }
  // The callbacks below each capture a copy of this shared pointer, so the context outlives this
  // function for as long as the framework keeps them.
  auto ctx = std::make_shared<const config::AppContext>(std::move(*built));
  const config::AppConfig& cfg = ctx->config;
  if (cfg.windows.empty()) {
    std::fprintf(stderr, "the configuration has no window\n");
    return std::nullopt;
  }

  framework::Context out;
  out.package = {ctx->package_info.name, ctx->package_info.version.text(), cfg.identifier};
  out.window = window_settings(cfg.windows.front());
  const config::Icon& icon = ctx->default_window_icon;
  out.icon = framework::Icon{static_cast<int>(icon.width), static_cast<int>(icon.height), icon.rgba};
  out.assets = [ctx](std::string_view path) -> std::optional<framework::Asset> {
    // A missing file gives an empty result, and an asset without a policy gets an empty CSP
    // string.
    auto served = config::serve_shell_asset(ctx->assets, path, ctx->config.content_security_policy);
    if (!served) return std::nullopt;
    return framework::Asset{std::move(served->bytes), std::move(served->mime_type), served->csp.value_or("")};
  };
  out.permissions = [ctx](std::string_view key,
                          const framework::CallOrigin& origin) -> std::expected<void, std::string> {
    // A local call becomes a local execution context, and any other call becomes a remote context
    // that carries the caller's URL.
    config::ExecutionContext from = origin.local ? config::ExecutionContext(config::LocalOrigin{})
                                                 : config::ExecutionContext(config::RemoteOrigin{origin.url});
    auto entries = ctx->permissions.resolve_access(key, origin.window_label, origin.webview_label, from);
    // The resolved entries are discarded; only the resolver's error text reaches the caller.
    if (!entries) return std::unexpected(std::move(entries.error()));
    return {};
  };
  // The first unknown script name fails the whole build, so a partial script list is never
  // returned.
  if (cfg.with_global_script_interface) {
    for (const std::string& name : ctx->global_scripts) {
      auto script = framework::global_script(name);
      if (!script) {
        std::fprintf(stderr, "unknown global script \"%s\"\n", name.c_str());
        return std::nullopt;
      }
      out.scripts.push_back(std::move(*script));
    }
  }
  return out;
}

}  // namespace velmora::app
