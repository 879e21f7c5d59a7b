#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelo {

// The process's log sink: every log line goes through log(). The default sink writes
// "<name>[<pid>]: <message>\n" to standard error in one write call, so lines from different
// threads never interleave.
namespace Log {

using Sink = std::function<void(std::string_view message)>;

// The log name ("kelo-desk" until start-up sets another). Set before other threads start.
const std::string& name();
void setName(std::string name);

// Replaces the sink (tests capture lines with it); an empty sink restores the default.
void setSink(Sink sink);

void defaultSink(std::string_view message);

}  // namespace Log

void log(std::string_view message);

}  // namespace kelo
