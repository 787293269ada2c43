// The local origin's scheme handler (framework internal).
#pragma once

#include <webkit2/webkit2.h>

#include "framework/context.hpp"

namespace velmora::framework {

// Registers the local scheme on `context` as secure and CORS-enabled, serving the
// files of `assets`. `assets` must outlive the web context. REQUIRES: main thread,
// before any web view of `context` loads.
void register_local_scheme(WebKitWebContext* context, const AssetResolver* assets);

}  // namespace velmora::framework
