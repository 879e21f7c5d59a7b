#include "link/core/rtc/Candidate.h"

#include <sstream>
#include <vector>

#include <openssl/sha.h>

namespace kk_link::rtc {

const char* candidate_type_text(CandidateType type) {
  switch (type) {
    case CandidateType::host: return "host";
    case CandidateType::srflx: return "srflx";
    case CandidateType::prflx: return "prflx";
    case CandidateType::relay: return "relay";
  }
  return "host";
}

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

uint32_t number(const std::string& text, const char* what) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    throw RtcError(std::string("SDP: candidate ") + what + " is not a number");
  uint64_t v = std::stoull(text);
  if (v > 0xFFFFFFFFu) throw RtcError(std::string("SDP: candidate ") + what + " is not a number");
  return uint32_t(v);
}

asio::ip::address ip_of(const std::string& text) {
  asio::error_code ec;
  auto ip = asio::ip::make_address(text, ec);
  if (ec) throw RtcError("SDP: candidate address is a name");
  return ip;
}

}  // namespace

Candidate Candidate::parse(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) throw RtcError("SDP: not a candidate line");
  line.remove_prefix(10);
  auto w = words(line);
  if (w.size() < 8 || w[6] != "typ") throw RtcError("SDP: candidate line too short");
  Candidate c;
  c.foundation = w[0];
  c.component = number(w[1], "component");
  for (auto& ch : w[2]) ch = char(std::tolower(uint8_t(ch)));
  if (w[2] != "udp") throw RtcError("SDP: candidate transport is not UDP");
  c.priority = number(w[3], "priority");
  uint32_t port = number(w[5], "port");
  if (port == 0 || port > 65535) throw RtcError("SDP: candidate port out of range");
  c.addr = SocketAddr(ip_of(w[4]), uint16_t(port));
  const std::string& t = w[7];
  if (t == "host") c.type = CandidateType::host;
  else if (t == "srflx") c.type = CandidateType::srflx;
  else if (t == "prflx") c.type = CandidateType::prflx;
  else if (t == "relay") c.type = CandidateType::relay;
  else throw RtcError("SDP: unknown candidate type");
  for (size_t i = 8; i + 1 < w.size(); i += 2) {
    if (w[i] == "raddr" && i + 3 < w.size() && w[i + 2] == "rport") {
      asio::error_code ec;
      auto ip = asio::ip::make_address(w[i + 1], ec);
      uint32_t rport = number(w[i + 3], "port");
      if (!ec && rport <= 65535) c.related = SocketAddr(ip, uint16_t(rport));
      i += 2;
    }
  }
  return c;
}

std::string Candidate::line() const {
  std::string out = "candidate:" + foundation + " " + std::to_string(component) + " udp " +
                    std::to_string(priority) + " " + addr.address().to_string() + " " +
                    std::to_string(addr.port()) + " typ " + candidate_type_text(type);
  if (related)
    out += " raddr " + related->address().to_string() + " rport " + std::to_string(related->port());
  return out;
}

uint32_t Candidate::priority_for(CandidateType type, uint32_t local_preference, uint32_t component) {
  uint32_t pref = 126;
  if (type == CandidateType::prflx) pref = 110;
  if (type == CandidateType::srflx) pref = 100;
  if (type == CandidateType::relay) pref = 0;
  return (pref << 24) | ((local_preference & 0xFFFF) << 8) | (256 - component);
}

bool Candidate::usable_address(const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (ip.to_v4() == asio::ip::address_v4::broadcast()) return false;
    if (b[0] == 169 && b[1] == 254) return false;
  }
  return true;
}

Candidate Candidate::local(CandidateType type, const SocketAddr& addr, std::optional<SocketAddr> base) {
  if (!usable_address(addr.address()) || addr.port() == 0) throw RtcError("candidate: address not usable");
  Candidate c;
  c.type = type;
  c.addr = addr;
  c.base = base;
  if (type != CandidateType::host && base) c.related = base;
  // IPv4 before IPv6 keeps loopback and LAN pairs simple; the foundation groups by type and base.
  uint32_t local_pref = addr.address().is_v4() ? 65535 : 65000;
  c.priority = priority_for(type, local_pref);
  std::string key = std::string(candidate_type_text(type)) + (base ? base->address() : addr.address()).to_string();
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  c.foundation = std::to_string((uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]) & 0x7FFFFFFF);
  return c;
}

}  // namespace kk_link::rtc
