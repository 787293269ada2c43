// A levelled logging facade. A record is produced only when its level is at or below
// the maximum level, and written only to the installed sink. The application leaves
// the maximum level at `off` and installs no sink, so records are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace velmora::platform::log {

enum class Level { off = 0, error, warn, info, debug, trace };

struct Record {
  Level level;
  std::string_view target;
  std::string_view module;
  std::string_view file;
  unsigned line;
  std::string_view message;  // valid only during the sink's call
};

using Sink = std::function<void(const Record&)>;

// Thread-safe. The sink is called on the thread that logs.
void set_max_level(Level level);
Level max_level();
// Replaces the sink; an empty function removes it.
void set_sink(Sink sink);

bool enabled(Level level);
void write(const Record& record);

}  // namespace velmora::platform::log

// Logs `message` (anything convertible to std::string_view) under `target` with this
// file and line; the message is not evaluated when the level is disabled.
#define VELMORA_LOG(level, target, module, message)                                              \
  do {                                                                                           \
    if (::velmora::platform::log::enabled(level)) {                                              \
      ::velmora::platform::log::write({(level), (target), (module), __FILE__, __LINE__, (message)}); \
    }                                                                                            \
  } while (0)
