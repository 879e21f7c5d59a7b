#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/core/rtc/Candidate.h"

namespace kk_link::rtc {

enum class SdpType { offer, answer };
// a=setup (RFC 8842): an offer says actpass; an answer picks active (it starts DTLS as the
// client) or passive.
enum class SetupRole { actpass, active, passive };

// The one m=application section of a data-channel session, and the session lines around it.
// Other m= sections of an offer (audio, video) are kept only so the answer can refuse them.
struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string session_id = "1";
  uint64_t session_version = 2;
  std::string mid = "0";
  bool bundle = true;
  std::string ufrag;
  std::string pwd;
  bool ice_lite = false;
  // The sha-256 digest of the DTLS certificate.
  Bytes fingerprint;
  SetupRole setup = SetupRole::actpass;
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 262144;
  std::vector<Candidate> candidates;

  struct OtherMedia {
    std::string kind, proto, formats, mid;
  };
  std::vector<OtherMedia> other_media;  // in order; the answer writes them with port 0
  size_t application_index = 0;         // position of m=application among the m= sections
};

namespace Sdp {

constexpr size_t kMaxSize = 65536;

// Throws RtcError with a text that says what is missing ("SDP: no m=application line", "SDP:
// no sha-256 fingerprint", ...). Candidates that cannot be read (host names, TCP) are skipped.
SessionDescription parse(std::string_view text, SdpType type);
std::string write(const SessionDescription& description);

// "AB:CD:..." upper-case hex with colons, and back (nullopt unless 32 well-formed bytes).
std::string fingerprint_text(const Bytes& digest);
std::optional<Bytes> parse_fingerprint(std::string_view text);

}  // namespace Sdp

}  // namespace kk_link::rtc
