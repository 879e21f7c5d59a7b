#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kk_link::log {

enum class LogLevel : int { debug = 0, info = 1, warn = 2, error = 3 };

using LogSink = std::function<void(LogLevel, std::string_view)>;

// Installs `sink` (nullptr empties the slot). A call of the old sink already in progress
// completes with its own reference.
void set_log_sink(std::shared_ptr<const LogSink> sink);

// One line to the installed sink, or to the process log when none is installed. Levels above
// error count as error.
void log(LogLevel level, std::string_view text);
inline void log(int level, std::string_view text) {
  log(level > 3 ? LogLevel::error : level < 0 ? LogLevel::debug : LogLevel(level), text);
}

const char* level_name(LogLevel level);

}  // namespace kk_link::log
