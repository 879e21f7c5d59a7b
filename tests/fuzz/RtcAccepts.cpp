// Offers arbitrary datagrams to a connection that has applied an offer, from a stranger's
// address and from the peer's: accepts() only takes STUN naming our ufrag (or a response to
// our own check), and no datagram makes the connection fail or close.
#include "link/core/rtc/Connection.h"

#include <cstdlib>
#include <memory>

using namespace kk_link::rtc;

namespace {

struct Rig {
  Connection offerer{RtcSettings{}, 10};
  Connection answerer{RtcSettings{}, 10};
  SocketAddr peer{asio::ip::make_address("10.0.0.1"), 4000};
  SocketAddr stranger{asio::ip::make_address("10.0.0.9"), 4000};
  SocketAddr here{asio::ip::make_address("10.0.0.2"), 5000};
  std::string ufrag;
  Rig() {
    offerer.add_local_candidate(Candidate::local(CandidateType::host, peer));
    answerer.add_local_candidate(Candidate::local(CandidateType::host, here));
    std::string answer = answerer.accept_offer(offerer.create_offer(10), 10);
    ufrag = Sdp::parse(answer, SdpType::answer).ufrag;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  ByteView bytes(data, size);
  Connection::Input from_stranger{rig->stranger, rig->here, bytes};
  if (rig->answerer.accepts(from_stranger)) {
    // Only a STUN message that names our ufrag first can be taken from an unchecked address.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!Stun::looks_like(bytes) || text.find(rig->ufrag + ":") == std::string::npos) std::abort();
  }
  rig->answerer.handle_input(from_stranger, 10);
  rig->answerer.handle_input({rig->peer, rig->here, bytes}, 10);
  for (auto& e : rig->answerer.take_events())
    if (std::holds_alternative<rtc_event::Failed>(e) || std::holds_alternative<rtc_event::Closed>(e)) std::abort();
  rig->answerer.take_transmits();
  return 0;
}
