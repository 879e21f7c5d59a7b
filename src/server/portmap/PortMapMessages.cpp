#include "server/portmap/PortMapMessages.h"

#include <cassert>
#include <cstdlib>

namespace kelo::PortMap {
namespace {

void requireField(const Bytes& bytes, size_t position, size_t size) {
  if (position > bytes.size() || bytes.size() - position < size) std::abort();
}

std::string dotted(const Bytes& data, size_t position) {
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    if (i) text += '.';
    text += std::to_string(data[position + i]);
  }
  return text;
}

}  // namespace

std::string_view protoText(Proto proto) { return proto == Proto::tcp ? "tcp" : "udp"; }

std::optional<Proto> protoFromText(std::string_view text) {
  if (text == "tcp") return Proto::tcp;
  if (text == "udp") return Proto::udp;
  return std::nullopt;
}

uint8_t pcpProtocol(Proto proto) { return proto == Proto::tcp ? 6 : 17; }
uint8_t pmpOpcode(Proto proto) { return proto == Proto::tcp ? 2 : 1; }

std::string_view classWord(AddressClass addressClass) {
  switch (addressClass) {
    case AddressClass::publicAddress: return "";
    case AddressClass::privateAddress: return "private";
    case AddressClass::cgnat: return "cgnat";
    case AddressClass::loopback: return "loopback";
    case AddressClass::linkLocal: return "link-local";
    case AddressClass::unspecified: return "unspecified";
    case AddressClass::reserved: return "reserved";
  }
  return "";
}

void put16(Bytes& bytes, size_t position, uint16_t value) {
  requireField(bytes, position, 2);
  bytes[position] = static_cast<uint8_t>(value >> 8);
  bytes[position + 1] = static_cast<uint8_t>(value);
}

void put32(Bytes& bytes, size_t position, uint32_t value) {
  requireField(bytes, position, 4);
  for (size_t i = 0; i < 4; ++i) bytes[position + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint16_t be16(const Bytes& bytes, size_t position) {
  requireField(bytes, position, 2);
  return static_cast<uint16_t>(bytes[position] << 8 | bytes[position + 1]);
}

uint32_t be32(const Bytes& bytes, size_t position) {
  requireField(bytes, position, 4);
  return uint32_t{bytes[position]} << 24 | uint32_t{bytes[position + 1]} << 16 |
         uint32_t{bytes[position + 2]} << 8 | uint32_t{bytes[position + 3]};
}

std::optional<std::array<uint8_t, 4>> ipv4(std::string_view text) {
  std::array<uint8_t, 4> octets{};
  size_t index = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (index >= 4 || piece.empty() || piece.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    octets[index++] = static_cast<uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 4) return std::nullopt;
  return octets;
}

std::array<uint8_t, 16> ipv4Mapped(std::string_view text) {
  std::array<uint8_t, 16> mapped{};
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  if (auto octets = ipv4(text)) {
    for (size_t i = 0; i < 4; ++i) mapped[12 + i] = (*octets)[i];
  }
  return mapped;
}

std::optional<AddressClass> classify(std::string_view text) {
  auto octets = ipv4(text);
  if (!octets) return std::nullopt;
  unsigned a = (*octets)[0], b = (*octets)[1], c = (*octets)[2];
  if (a == 0) return AddressClass::unspecified;
  if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return AddressClass::privateAddress;
  if (a == 169 && b == 254) return AddressClass::linkLocal;
  if (a == 127) return AddressClass::loopback;
  if (a == 100 && b >= 64 && b <= 127) return AddressClass::cgnat;
  if (a >= 224) return AddressClass::reserved;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return AddressClass::reserved;
  if (a == 203 && b == 0 && c == 113) return AddressClass::reserved;
  if (a == 198 && (b == 18 || b == 19)) return AddressClass::reserved;
  if (a == 198 && b == 51 && c == 100) return AddressClass::reserved;
  return AddressClass::publicAddress;
}

Bytes pmpExternalAddressRequest() { return Bytes(2, 0); }

Bytes pmpMapRequest(Proto proto, uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetime) {
  Bytes request(12, 0);
  request[1] = pmpOpcode(proto);
  put16(request, 4, internalPort);
  put16(request, 6, suggestedPort);
  put32(request, 8, lifetime);
  return request;
}

Bytes pcpMapRequest(uint32_t lifetime, std::string_view clientAddress, const Bytes& nonce, Proto proto,
                    uint16_t internalPort, uint16_t suggestedPort, std::string_view suggestedAddress) {
  Bytes request(60, 0);
  request[0] = 2;
  request[1] = 1;
  put32(request, 4, lifetime);
  auto client = ipv4Mapped(clientAddress);
  std::copy(client.begin(), client.end(), request.begin() + 8);
  for (size_t i = 0; i < 12 && i < nonce.size(); ++i) request[24 + i] = nonce[i];
  request[36] = pcpProtocol(proto);
  put16(request, 40, internalPort);
  put16(request, 42, suggestedPort);
  auto suggested = ipv4Mapped(suggestedAddress);
  std::copy(suggested.begin(), suggested.end(), request.begin() + 44);
  return request;
}

std::optional<PmpExternalAddress> parsePmpExternalAddress(const Bytes& data) {
  if (data.size() < 4 || data[0] != 0 || data[1] != 128) return std::nullopt;
  uint16_t result = be16(data, 2);
  if (result != 0) return PmpExternalAddress{result, ""};
  if (data.size() < 12) return std::nullopt;
  return PmpExternalAddress{0, dotted(data, 8)};
}

std::optional<PmpMap> parsePmpMap(const Bytes& data, Proto proto) {
  if (data.size() < 4 || data[0] != 0 || data[1] != 128 + pmpOpcode(proto)) return std::nullopt;
  uint16_t result = be16(data, 2);
  if (result != 0) return PmpMap{result, 0, 0, 0};
  if (data.size() < 16) return std::nullopt;
  return PmpMap{0, be16(data, 8), be16(data, 10), be32(data, 12)};
}

std::optional<PcpResponse> parsePcp(const Bytes& data) {
  if (data.size() < 4) return std::nullopt;
  bool isResponse = (data[1] & 0x80) != 0;
  PcpResponse response;
  response.version = data[0];
  response.opcode = data[1] & 0x7F;
  response.result = data[3];
  if (data[0] == 0) {
    if (!isResponse) return std::nullopt;
    return response;
  }
  if (data.size() < 24 || !isResponse) return std::nullopt;
  response.lifetime = be32(data, 4);
  if (response.opcode == 1 && data.size() >= 60) {
    response.nonce.assign(data.begin() + 24, data.begin() + 36);
    response.externalPort = be16(data, 42);
    bool mapped = data[54] == 0xFF && data[55] == 0xFF;
    for (size_t i = 44; i < 54; ++i) mapped = mapped && data[i] == 0;
    if (mapped) response.externalAddress = dotted(data, 56);
  }
  return response;
}

}  // namespace kelo::PortMap
