// Feeds arbitrary text to the offer and answer readers and to the SDP text operations: a record
// is refused with its reader's kind and words or writes and reads back to the same values; the
// SDP operations keep every line they do not remove and never keep an unusable candidate.
#include "Promise.h"
#include "link/core/LinkError.h"
#include "link/core/rtc/signal/RtcRecords.h"
#include "link/core/rtc/signal/SdpText.h"

#include <string>

using namespace kk_link;
using namespace kk_link::rtc::signal;

namespace {

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

void offer(std::string_view text) {
  RtcOffer o;
  try {
    o = RtcOffer::parse(text);
  } catch (const error::LinkError& e) {
    const std::string& m = e.message();
    check(e.kind() == error::ErrorKind::InvalidArgument);
    check(startsWith(m, "offer: ") || startsWith(m, "offer version ") || m == "offer is not an SDP" ||
          m == "offer over 65536 bytes");
    return;
  }
  check(text.size() <= kMaxRecordBytes && o.v == 1 && startsWith(o.offer, "v=0"));
  // The array form and escapes the writer does not use can read shorter than they write.
  std::string written = o.to_json();
  if (written.size() > kMaxRecordBytes) return;
  RtcOffer back = RtcOffer::parse(written);
  check(back.offer == o.offer && back.device.id == o.device.id && back.device.name == o.device.name &&
        back.rk == o.rk && back.restart == o.restart);
}

void answer(std::string_view text) {
  RtcAnswer a;
  try {
    a = RtcAnswer::parse(text);
  } catch (const error::LinkError& e) {
    check(e.kind() == error::ErrorKind::Protocol);
    check(startsWith(e.message(), "answer: ") || e.message() == "answer over 65536 bytes");
    return;
  }
  std::string written = a.to_json();
  if (written.size() > kMaxRecordBytes) return;
  RtcAnswer back = RtcAnswer::parse(written);
  check(back.v == a.v && back.answer == a.answer && back.fingerprint == a.fingerprint && back.binding == a.binding &&
        back.sig == a.sig && back.restarts == a.restarts);
}

void sdp(std::string_view text) {
  if (auto fp = sdp_fingerprint(text))
    check(fp->size() == 71 && startsWith(*fp, "sha256:") &&
          fp->find_first_not_of("0123456789abcdef", 7) == std::string::npos);
  auto u = usable_offer(text);
  check(u.sdp.size() <= text.size());
  size_t usable = 0;
  for (size_t b = 0; b < u.sdp.size();) {
    size_t nl = u.sdp.find('\n', b);
    size_t e = nl == std::string::npos ? u.sdp.size() : nl + 1;
    auto c = parse_candidate(std::string_view(u.sdp).substr(b, e - b));
    check(!std::holds_alternative<UnusableCandidate>(c));
    usable += std::holds_alternative<ParsedCandidate>(c);
    b = e;
  }
  check(usable == u.candidates.size());
  check(filter_candidates(text, [](const rtc::SocketAddr&) { return true; }) == text);
  check(loopback_only_for_loopback(text, true) == text);
  check(loopback_only_for_loopback(text, false).size() <= text.size());
  check(with_nat64(text).size() >= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  offer(text);
  answer(text);
  sdp(text);
  return 0;
}
