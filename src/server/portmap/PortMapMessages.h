#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// The NAT-PMP and PCP codecs and the IPv4 helpers of the port mapper: pure functions on bytes
// and text. Every multi-byte field on the wire is big-endian.
namespace PortMap {

using Bytes = std::vector<uint8_t>;

enum class Proto { tcp, udp };

std::string_view protoText(Proto proto);
std::optional<Proto> protoFromText(std::string_view text);
uint8_t pcpProtocol(Proto proto);
uint8_t pmpOpcode(Proto proto);

struct PcpResponse {
  uint8_t version = 0;
  uint8_t opcode = 0;
  uint8_t result = 0;
  uint32_t lifetime = 0;
  Bytes nonce;
  uint16_t externalPort = 0;
  std::optional<std::string> externalAddress;

  bool operator==(const PcpResponse&) const = default;
};

struct PmpMap {
  uint16_t result = 0;
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  uint32_t lifetime = 0;

  bool operator==(const PmpMap&) const = default;
};

struct PmpExternalAddress {
  uint16_t result = 0;
  std::string address;

  bool operator==(const PmpExternalAddress&) const = default;
};

enum class AddressClass { publicAddress, privateAddress, cgnat, loopback, linkLocal, unspecified, reserved };

// The word by which the mapper reports a class; empty for a public address.
std::string_view classWord(AddressClass addressClass);

// Fields lie at fixed positions inside fixed-size buffers; one outside is a programming error.
void put16(Bytes& bytes, size_t position, uint16_t value);
void put32(Bytes& bytes, size_t position, uint32_t value);
uint16_t be16(const Bytes& bytes, size_t position);
uint32_t be32(const Bytes& bytes, size_t position);

std::optional<std::array<uint8_t, 4>> ipv4(std::string_view text);
std::array<uint8_t, 16> ipv4Mapped(std::string_view text);
std::optional<AddressClass> classify(std::string_view text);

// The requests the mapper sends; field meanings as the mapper fills them.
Bytes pmpExternalAddressRequest();
Bytes pmpMapRequest(Proto proto, uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetime);
Bytes pcpMapRequest(uint32_t lifetime, std::string_view clientAddress, const Bytes& nonce, Proto proto,
                    uint16_t internalPort, uint16_t suggestedPort, std::string_view suggestedAddress);

std::optional<PmpExternalAddress> parsePmpExternalAddress(const Bytes& data);
std::optional<PmpMap> parsePmpMap(const Bytes& data, Proto proto);
std::optional<PcpResponse> parsePcp(const Bytes& data);

}  // namespace PortMap
}  // namespace kelo
