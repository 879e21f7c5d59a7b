// Feeds arbitrary datagrams to the hub's STUN client as answers to its one pending request: an
// answer is consumed only when it answers that request, and a kept result is public and based
// at the destination with the hub's port.
#include "Promise.h"
#include "link/core/rtc/hub/HubAddresses.h"

#include <algorithm>

using namespace kk_link::rtc;
using namespace kk_link::rtc::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HubAddresses hub(4000, false, {});
  Bytes request = hub.stun_request(0);
  Bytes answer(data, data + size);
  // Inputs name the transaction by its place: the corpus cannot know the random id.
  if (answer.size() >= 20) std::copy(request.begin() + 8, request.end(), answer.begin() + 8);
  SocketAddr dest(asio::ip::make_address("192.0.2.1"), 4000);
  bool consumed = hub.stun_response(answer, dest);
  check(!consumed || (answer.size() >= 20 && answer[0] == 1 && answer[1] == 1));
  for (const auto& r : hub.stun_results()) check(stun_public(r.mapped.address()) && r.base == dest);
  check(hub.stun_results().size() <= 1);
  // Answered once: the same bytes again go to the peers.
  check(!hub.stun_response(answer, dest));
  return 0;
}
