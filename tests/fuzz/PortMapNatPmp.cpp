// Feeds arbitrary datagrams to the NAT-PMP answer readers: a value they give must agree with
// the bytes it came from, and a refusal carries only its code.
#include "server/portmap/PortMapMessages.h"

#include <cstdlib>

using namespace kelo::PortMap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, data + size);
  if (auto address = parsePmpExternalAddress(bytes)) {
    if (size < 4 || bytes[0] != 0 || bytes[1] != 128 || address->result != be16(bytes, 2)) std::abort();
    if (address->result != 0 && !address->address.empty()) std::abort();
    if (address->result == 0 && (size < 12 || !ipv4(address->address))) std::abort();
    if (address->result == 0 && *ipv4(address->address) != std::array<uint8_t, 4>{bytes[8], bytes[9], bytes[10], bytes[11]}) {
      std::abort();
    }
  }
  for (Proto proto : {Proto::udp, Proto::tcp}) {
    auto map = parsePmpMap(bytes, proto);
    if (!map) continue;
    if (size < 4 || bytes[1] != 128 + pmpOpcode(proto) || map->result != be16(bytes, 2)) std::abort();
    if (map->result != 0 && (map->internalPort || map->externalPort || map->lifetime)) std::abort();
    if (map->result == 0 && (size < 16 || map->externalPort != be16(bytes, 10) || map->lifetime != be32(bytes, 12))) {
      std::abort();
    }
  }
  return 0;
}
