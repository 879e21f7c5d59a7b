#pragma once

#include <string>
#include <vector>

namespace kelo::audiocheck {

// An Ogg Opus file (RFC 7845) of 20 ms packets: the identification header as given, a tags
// header, then the packets with their granule positions.
std::string oggOpus(const std::string& opusHead, const std::vector<std::string>& packets);

}  // namespace kelo::audiocheck
