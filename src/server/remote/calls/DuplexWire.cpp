#include "server/remote/calls/DuplexWire.h"

namespace kelo {

std::string duplexSendTooLarge(size_t size) {
  return "message of " + std::to_string(size) + " bytes is over " + std::to_string(kDuplexMessageLimit);
}

std::string duplexRecvTooLarge(uint64_t size) {
  return "duplex message of " + std::to_string(size) + " bytes is over " + std::to_string(kDuplexMessageLimit);
}

namespace DuplexWire {
namespace {

void putLength(std::string& out, uint32_t length) {
  out += static_cast<char>(length >> 24);
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
}

}  // namespace

std::string encode(const DuplexMessage& message) {
  std::string out;
  if (auto* text = std::get_if<DuplexMessage::Text>(&message.value)) {
    out.reserve(kHeaderSize + text->text.size());
    out += '\x01';
    putLength(out, static_cast<uint32_t>(text->text.size()));
    out += text->text;
  } else if (auto* binary = std::get_if<DuplexMessage::Binary>(&message.value)) {
    out.reserve(kHeaderSize + binary->bytes.size());
    out += '\x02';
    putLength(out, static_cast<uint32_t>(binary->bytes.size()));
    out += binary->bytes;
  } else {
    auto& close = std::get<DuplexMessage::Close>(message.value);
    out += '\x08';
    putLength(out, static_cast<uint32_t>(2 + close.reason.size()));
    out += static_cast<char>(close.code >> 8);
    out += static_cast<char>(close.code);
    out += close.reason;
  }
  return out;
}

Header readHeader(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return Header{static_cast<uint8_t>(byte(0)), byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4)};
}

void checkLength(Header header) {
  if (header.length > kDuplexMessageLimit) throw LinkCallError(duplexRecvTooLarge(header.length));
}

DuplexMessage decodePayload(Header header, std::string_view payload) {
  checkLength(header);
  switch (header.type) {
    case 1:
      return DuplexMessage::text(std::string(payload));
    case 2:
      return DuplexMessage::binary(std::string(payload));
    case 8: {
      if (payload.size() < 2) throw LinkCallError("close message without a code");
      uint16_t code = static_cast<uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                            static_cast<unsigned char>(payload[1]));
      return DuplexMessage::close(code, std::string(payload.substr(2)));
    }
    default:
      throw LinkCallError("unknown duplex message type " + std::to_string(header.type));
  }
}

std::optional<Decoded> decode(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  Header header = readHeader(bytes);
  checkLength(header);
  if (bytes.size() - kHeaderSize < header.length) return std::nullopt;
  return Decoded{decodePayload(header, bytes.substr(kHeaderSize, header.length)), kHeaderSize + header.length};
}

}  // namespace DuplexWire
}  // namespace kelo
