#include "link/core/rtc/Sdp.h"

#include <charconv>

namespace kk_link::rtc {

namespace Sdp {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string_view first_word(std::string_view s) { return s.substr(0, s.find(' ')); }

const char* setup_text(SetupRole role) {
  switch (role) {
    case SetupRole::actpass: return "actpass";
    case SetupRole::active: return "active";
    case SetupRole::passive: return "passive";
  }
  return "actpass";
}

template <class T>
bool read_number(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Session-level values are the defaults of the media section.
struct Level {
  std::optional<std::string> ufrag, pwd;
  std::optional<Bytes> fingerprint;
  bool saw_fingerprint = false;
  std::optional<SetupRole> setup;
  bool ice_lite = false;
};

void read_common(std::string_view a, Level& level) {
  if (a.starts_with("ice-ufrag:")) level.ufrag = std::string(a.substr(10));
  else if (a.starts_with("ice-pwd:")) level.pwd = std::string(a.substr(8));
  else if (a == "ice-lite") level.ice_lite = true;
  else if (a.starts_with("fingerprint:")) {
    std::string_view v = a.substr(12);
    std::string hash(first_word(v));
    for (auto& c : hash) c = char(std::tolower(uint8_t(c)));
    level.saw_fingerprint = true;
    if (hash == "sha-256" && v.size() > hash.size()) {
      if (auto d = parse_fingerprint(v.substr(hash.size() + 1))) level.fingerprint = *d;
    }
  } else if (a.starts_with("setup:")) {
    std::string_view v = a.substr(6);
    if (v == "actpass") level.setup = SetupRole::actpass;
    else if (v == "active") level.setup = SetupRole::active;
    else if (v == "passive") level.setup = SetupRole::passive;
    else throw RtcError("SDP: unknown a=setup value");
  }
}

}  // namespace

std::string fingerprint_text(const Bytes& digest) {
  static const char* hexdigits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += hexdigits[digest[i] >> 4];
    out += hexdigits[digest[i] & 15];
  }
  return out;
}

std::optional<Bytes> parse_fingerprint(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.size() != 32 * 3 - 1) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 3) {
    if (i + 2 < text.size() && text[i + 2] != ':') return std::nullopt;
    uint8_t v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + i + 2) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

SessionDescription parse(std::string_view text, SdpType type) {
  if (text.size() > kMaxSize) throw RtcError("SDP: longer than 65536 bytes");
  auto lines = lines_of(text);
  if (lines.empty() || lines[0] != "v=0") throw RtcError("SDP: does not start with v=0");
  SessionDescription d;
  d.type = type;
  d.bundle = false;
  Level session, media;
  bool in_application = false, found = false, in_other = false;
  size_t media_count = 0;
  for (auto line : lines) {
    if (line.size() < 2 || line[1] != '=') throw RtcError("SDP: malformed line");
    char key = line[0];
    std::string_view value = line.substr(2);
    if (key == 'o' && media_count == 0) {
      size_t a = value.find(' '), b = value.find(' ', a == std::string_view::npos ? a : a + 1);
      if (a != std::string_view::npos && b != std::string_view::npos) {
        d.session_id = std::string(value.substr(a + 1, b - a - 1));
        size_t c = value.find(' ', b + 1);
        read_number(value.substr(b + 1, c == std::string_view::npos ? c : c - b - 1), d.session_version);
      }
    } else if (key == 'm') {
      ++media_count;
      in_application = in_other = false;
      std::string_view kind = first_word(value);
      size_t p1 = value.find(' ');
      size_t p2 = p1 == std::string_view::npos ? p1 : value.find(' ', p1 + 1);
      std::string_view proto = p2 == std::string_view::npos ? "" : first_word(value.substr(p2 + 1));
      std::string_view formats =
          p2 == std::string_view::npos ? "" : value.substr(std::min(value.size(), p2 + 1 + proto.size() + 1));
      if (kind == "application" && !found && (proto == "UDP/DTLS/SCTP" || proto == "DTLS/SCTP")) {
        in_application = found = true;
        d.application_index = media_count - 1;
        if (proto == "DTLS/SCTP") {
          uint16_t port = 0;
          if (read_number(formats, port)) d.sctp_port = port;
        }
      } else {
        in_other = true;
        d.other_media.push_back({std::string(kind), std::string(proto), std::string(formats), ""});
      }
    } else if (key == 'a') {
      if (media_count == 0) {
        read_common(value, session);
        if (value.starts_with("group:BUNDLE")) d.bundle = true;
      } else if (in_application) {
        read_common(value, media);
        if (value.starts_with("mid:")) d.mid = std::string(value.substr(4));
        else if (value.starts_with("sctp-port:")) {
          if (!read_number(value.substr(10), d.sctp_port)) throw RtcError("SDP: bad a=sctp-port");
        } else if (value.starts_with("max-message-size:")) {
          if (!read_number(value.substr(17), d.max_message_size)) throw RtcError("SDP: bad a=max-message-size");
        } else if (value.starts_with("candidate:")) {
          try {
            d.candidates.push_back(Candidate::parse(value));
          } catch (const RtcError&) {
            // A name, TCP or another family: the peer is found through its checks.
          }
        }
      } else if (in_other && value.starts_with("mid:")) {
        d.other_media.back().mid = std::string(value.substr(4));
      }
    }
  }
  if (!found) throw RtcError("SDP: no m=application line");
  auto pick = [](auto& m, auto& s) { return m ? m : s; };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  auto fp = pick(media.fingerprint, session.fingerprint);
  auto setup = pick(media.setup, session.setup);
  if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) throw RtcError("SDP: no ICE credentials");
  if (!fp) throw RtcError("SDP: no sha-256 fingerprint");
  d.ufrag = *ufrag;
  d.pwd = *pwd;
  d.fingerprint = *fp;
  d.ice_lite = media.ice_lite || session.ice_lite;
  d.setup = setup.value_or(type == SdpType::offer ? SetupRole::actpass : SetupRole::active);
  if (type == SdpType::answer && d.setup == SetupRole::actpass)
    throw RtcError("SDP: an answer says a=setup:actpass");
  return d;
}

std::string write(const SessionDescription& d) {
  std::string out;
  auto line = [&](std::string_view s) {
    out += s;
    out += "\r\n";
  };
  line("v=0");
  line("o=- " + d.session_id + " " + std::to_string(d.session_version) + " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  if (d.bundle) line("a=group:BUNDLE " + d.mid);
  if (d.ice_lite) line("a=ice-lite");
  auto other = [&](const SessionDescription::OtherMedia& m) {
    line("m=" + m.kind + " 0 " + m.proto + (m.formats.empty() ? "" : " " + m.formats));
    line("c=IN IP4 0.0.0.0");
    if (!m.mid.empty()) line("a=mid:" + m.mid);
    line("a=inactive");
  };
  for (size_t i = 0; i < d.application_index && i < d.other_media.size(); ++i) other(d.other_media[i]);
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + d.ufrag);
  line("a=ice-pwd:" + d.pwd);
  line("a=fingerprint:sha-256 " + fingerprint_text(d.fingerprint));
  line(std::string("a=setup:") + setup_text(d.setup));
  line("a=mid:" + d.mid);
  line("a=sctp-port:" + std::to_string(d.sctp_port));
  line("a=max-message-size:" + std::to_string(d.max_message_size));
  for (auto& c : d.candidates) line("a=" + c.line());
  line("a=end-of-candidates");
  for (size_t i = d.application_index; i < d.other_media.size(); ++i) other(d.other_media[i]);
  return out;
}

}  // namespace Sdp

}  // namespace kk_link::rtc
