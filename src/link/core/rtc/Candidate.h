#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/core/rtc/RtcTypes.h"

namespace kk_link::rtc {

enum class CandidateType { host, srflx, prflx, relay };

const char* candidate_type_text(CandidateType type);

// One ICE candidate (RFC 8839 section 5.1), UDP component 1 only: data channels need no more.
struct Candidate {
  std::string foundation;
  uint32_t component = 1;
  uint32_t priority = 0;
  SocketAddr addr;
  CandidateType type = CandidateType::host;
  std::optional<SocketAddr> related;
  // For our own server-reflexive candidates: the local address that sends its traffic.
  std::optional<SocketAddr> base;

  // Reads "candidate:..." (an "a=" in front is allowed). Throws RtcError. A candidate whose
  // address is a host name (a browser's ".local" name) is refused with "SDP: candidate address
  // is a name": such a peer is learned as peer-reflexive from its checks.
  static Candidate parse(std::string_view line);
  // "candidate:..." without "a=".
  std::string line() const;

  // RFC 8445 section 5.1.2.1 with type preferences host 126, prflx 110, srflx 100, relay 0.
  static uint32_t priority_for(CandidateType type, uint32_t local_preference = 65535,
                               uint32_t component = 1);
  // A fresh host or server-reflexive candidate of ours; throws RtcError "candidate: address
  // not usable" for addresses no peer can reach (unspecified, broadcast, link-local IPv4,
  // multicast).
  static Candidate local(CandidateType type, const SocketAddr& addr,
                         std::optional<SocketAddr> base = std::nullopt);
  static bool usable_address(const asio::ip::address& ip);
};

}  // namespace kk_link::rtc
