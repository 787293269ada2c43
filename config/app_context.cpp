/*
 * Assembles the application context once from the app configuration, the parsed package
 * information, the embedded window icon and the resolved permission table. The two steps that can
 * fail run first, and the first error is returned unchanged.
 */
#include "config/app_context.hpp"

#include "config/acl_table.hpp"
#include "config/embedded_data.hpp"

namespace velmora::config {

Icon default_window_icon() {
  const auto pixels = embedded::window_icon_rgba();
  // 32 x 32 pixels x 4 bytes is 4096, the span's fixed extent; the pixels are copied into an owned
  // vector.
  return Icon{32, 32, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
}

platform::Result<AppContext> build_app_context(ShellAssets assets) {
  AppConfig config = make_app_config();
  auto package = make_package_info();
  if (!package) return std::unexpected(package.error());
  auto permissions = build_permission_table(kServiceOrigin);
  if (!permissions) return std::unexpected(permissions.error());
  // Aggregate initialization, so the values must follow AppContext's field order.
  return AppContext{std::move(config),
                    std::move(*package),
                    default_window_icon(),
                    std::move(*permissions),
                    assets,
                    std::vector<std::string>(std::begin(kGlobalScripts), std::end(kGlobalScripts))};
}

}  // namespace velmora::config
