#include "link/core/Transport.h"

namespace kk_link::transport {

namespace {

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string lossyUtf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  auto bad = [&] { out += "\xEF\xBF\xBD"; };
  while (i < in.size()) {
    unsigned char c = in[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      bad();
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < size_t(len) && i + j < in.size(); ++j) {
      unsigned char d = in[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    if (j == size_t(len)) out.append(in.substr(i, len));
    else bad();
    i += j;
  }
  return out;
}

}  // namespace

session::CloseInfo Ended::info(const std::optional<session::CloseInfo>& recorded) const {
  using session::CloseCode;
  switch (reason) {
    case Reason::applicationClosed:
      return {CloseCode::from_number(code), lossyUtf8(reasonBytes), true};
    case Reason::reset: return {std::nullopt, "reset", true};
    case Reason::timedOut: return {std::nullopt, "timed out", false};
    case Reason::locallyClosed:
      if (recorded) return *recorded;
      return {CloseCode::normal, "", false};
    case Reason::webRtc:
      return webRtcInfo.value_or(session::CloseInfo{std::nullopt, "closed", false});
    default: return {std::nullopt, description, true};
  }
}

asio::awaitable<void> SendHalf::delivered() { co_return; }

}  // namespace kk_link::transport
