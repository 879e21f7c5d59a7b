#include "link/core/wire/Framing.h"

#include "link/core/LinkError.h"

namespace kk_link::framing {

using error::ErrorKind;
using error::LinkError;

std::string encode(const kelo::Json& value, uint64_t limit) {
  if (!value.is_object()) throw error::invalid("a frame is a JSON object");
  std::string text;
  text.reserve(128);
  try {
    text = value.dump(-1, ' ', false, kelo::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    throw error::invalid(e.what());
  }
  if (text.size() > limit)
    throw error::invalid("frame of " + std::to_string(text.size()) + " bytes is over " + std::to_string(limit));
  std::string frame;
  frame.reserve(text.size() + 4);
  uint32_t n = uint32_t(text.size());
  frame += char(n >> 24);
  frame += char(n >> 16);
  frame += char(n >> 8);
  frame += char(n);
  frame += text;
  return frame;
}

kelo::Json decode(std::string_view json) {
  kelo::Json value;
  try {
    value = kelo::Json::parse(json.begin(), json.end());
  } catch (const kelo::Json::exception& e) {
    throw error::protocol(std::string("frame is not JSON: ") + e.what());
  }
  if (!value.is_object()) throw error::protocol("frame is not a JSON object");
  return value;
}

asio::awaitable<std::optional<kelo::Json>> read_frame(transport::RecvHalf& recv, uint64_t limit) {
  char head[4];
  auto first = co_await recv.read(std::span<char>(head, 1));
  if (!first) co_return std::nullopt;
  if (*first == 0) throw error::protocol("empty read");
  co_await recv.read_exact(std::span<char>(head + 1, 3));
  uint64_t len = (uint64_t(uint8_t(head[0])) << 24) | (uint64_t(uint8_t(head[1])) << 16) |
                 (uint64_t(uint8_t(head[2])) << 8) | uint64_t(uint8_t(head[3]));
  if (len > limit)
    throw error::protocol("frame of " + std::to_string(len) + " bytes is over " + std::to_string(limit));
  // Allocated only after the limit check, so a peer cannot make us hold more than the limit.
  std::string json(len, '\0');
  if (len > 0) co_await recv.read_exact(std::span<char>(json.data(), json.size()));
  co_return decode(json);
}

asio::awaitable<void> write_frame(transport::SendHalf& send, const kelo::Json& value, uint64_t limit) {
  std::string frame = encode(value, limit);
  co_await send.write_all(frame);
}

}  // namespace kk_link::framing
