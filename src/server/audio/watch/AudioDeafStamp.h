#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// The time of the last hand-over to the host because the taps were deaf, kept in a file that
// outlives the process, so a fresh process that is deaf again does not hand over in a loop.
// The content is the wall-clock time in seconds since 1970 with three decimals and a line feed.
namespace AudioDeafStamp {

// "<runtime folder>/kelo-audio-deaf-<real uid>"; none without a private folder.
std::optional<std::string> path();
// The stamp's value: the text trimmed of white space, a finite number; none otherwise.
std::optional<double> parse(std::string_view text);
// The file's value; none when readPrivateFile refuses or cannot read it, or it does not parse.
std::optional<double> read(const std::string& path);
std::string format(double seconds);
// Replaces the whole file at once; a failure is ignored.
void write(double seconds, const std::string& path);

}  // namespace AudioDeafStamp
}  // namespace kelo
