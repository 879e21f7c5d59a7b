// Feeds arbitrary datagrams to the PCP answer reader: what it reads must be the bytes where
// they stand, and the parts of a MAP answer only come with a whole MAP answer.
#include "server/portmap/PortMapMessages.h"

#include <cstdlib>

using namespace kelo::PortMap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, data + size);
  auto response = parsePcp(bytes);
  if (!response) return 0;
  if (size < 4 || (bytes[1] & 0x80) == 0) std::abort();
  if (response->version != bytes[0] || response->opcode != (bytes[1] & 0x7F) || response->result != bytes[3]) {
    std::abort();
  }
  if (response->version == 0) {
    if (response->lifetime || !response->nonce.empty() || response->externalPort || response->externalAddress) {
      std::abort();
    }
    return 0;
  }
  if (size < 24 || response->lifetime != be32(bytes, 4)) std::abort();
  bool whole = response->opcode == 1 && size >= 60;
  if (!whole && (!response->nonce.empty() || response->externalPort || response->externalAddress)) std::abort();
  if (whole && (response->nonce != Bytes(bytes.begin() + 24, bytes.begin() + 36) ||
                response->externalPort != be16(bytes, 42))) {
    std::abort();
  }
  if (response->externalAddress && (!ipv4(*response->externalAddress) || ipv4Mapped(*response->externalAddress) !=
                                                                             [&] {
                                                                               std::array<uint8_t, 16> a{};
                                                                               std::copy(bytes.begin() + 44,
                                                                                         bytes.begin() + 60, a.begin());
                                                                               return a;
                                                                             }())) {
    std::abort();
  }
  return 0;
}
