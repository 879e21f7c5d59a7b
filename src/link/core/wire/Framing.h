#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/Json.h"
#include "link/core/Transport.h"

namespace kk_link::framing {

// Limits of the JSON text of one frame.
constexpr uint64_t kControlLimit = 262'144;
constexpr uint64_t kCallHeadLimit = 65'536;

// Compact JSON with keys in byte order behind a 4-byte big-endian length. Throws
// `InvalidArgument` for a non-object, a text over `limit` or an unwritable value.
std::string encode(const kelo::Json& value, uint64_t limit);
// The JSON object of one frame's text. Throws `Protocol`. A key given twice keeps its last value.
kelo::Json decode(std::string_view json);

// The next frame's object; nullopt when the stream ended cleanly before its first byte.
asio::awaitable<std::optional<kelo::Json>> read_frame(transport::RecvHalf& recv, uint64_t limit);
// Encodes first (nothing is written on failure), then one write of the whole frame.
asio::awaitable<void> write_frame(transport::SendHalf& send, const kelo::Json& value, uint64_t limit);

}  // namespace kk_link::framing
