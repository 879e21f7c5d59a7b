#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// Key names to virtual key codes (the ANSI layout's codes; "enter" is the keypad Enter key).
namespace Keys {

const std::map<std::string, uint16_t>& table();

// The code of a client's key name: the lower-cased name, then the same without "_"
// ("Page_Up" finds "pageup"); none when neither is in the table.
std::optional<uint16_t> lookup(std::string_view name);

inline constexpr uint16_t returnKey = 36;

}  // namespace Keys

}  // namespace kelo
