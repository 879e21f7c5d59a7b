// Feeds arbitrary text to the SDP reader as an offer and as an answer: it either refuses it with
// an "SDP: " reason or gives a description that writes and reads back to the same values.
#include "link/core/rtc/Sdp.h"

#include <cstdlib>
#include <string>

using namespace kk_link::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (SdpType type : {SdpType::offer, SdpType::answer}) {
    SessionDescription d;
    try {
      d = Sdp::parse(text, type);
    } catch (const RtcError& e) {
      if (std::string(e.what()).rfind("SDP: ", 0) != 0) std::abort();
      continue;
    }
    if (d.fingerprint.size() != 32 || d.ufrag.empty() || d.pwd.empty()) std::abort();
    if (type == SdpType::answer && d.setup == SetupRole::actpass) std::abort();
    // Values with line breaks or spaces cannot be written back; the reader never yields them.
    std::string written = Sdp::write(d);
    SessionDescription back;
    try {
      back = Sdp::parse(written, type);
    } catch (const RtcError&) {
      // A description read from text longer than the limit can grow past it when written.
      if (written.size() <= Sdp::kMaxSize) std::abort();
      continue;
    }
    if (back.ufrag != d.ufrag || back.pwd != d.pwd || back.fingerprint != d.fingerprint || back.mid != d.mid ||
        back.setup != d.setup || back.sctp_port != d.sctp_port || back.max_message_size != d.max_message_size ||
        back.candidates.size() != d.candidates.size())
      std::abort();
  }
  return 0;
}
