#include "link/core/rtc/signal/SdpText.h"

#include <set>

#include "base/text/Encoding.h"

namespace kk_link::rtc::signal {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The lines of `sdp`, each with its own line feed; a last line without one is included.
std::vector<std::string_view> linesWithEnds(std::string_view sdp) {
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    size_t n = nl == std::string_view::npos ? sdp.size() : nl + 1;
    out.push_back(sdp.substr(0, n));
    sdp.remove_prefix(n);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::optional<uint32_t> readU32(std::string_view s, bool allowPlus) {
  if (allowPlus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(n);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

const ParsedCandidate* usable(const CandidateLine& line) { return std::get_if<ParsedCandidate>(&line); }

}  // namespace

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  constexpr std::string_view prefix = "a=fingerprint:";
  for (std::string_view raw : linesWithEnds(sdp)) {
    std::string_view line = trim(raw);
    if (line.substr(0, prefix.size()) != prefix) continue;
    line.remove_prefix(prefix.size());
    size_t blank = line.find(' ');
    if (blank != 7 || lower(line.substr(0, 7)) != "sha-256") continue;
    std::string digest;
    for (char c : trim(line.substr(blank + 1)))
      if (c != ':') digest += c;
    digest = lower(digest);
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    return "sha256:" + digest;
  }
  return std::nullopt;
}

std::string fingerprint_string(std::string_view digest) { return "sha256:" + kelo::hexEncode(digest); }

CandidateLine parse_candidate(std::string_view line) {
  constexpr std::string_view prefix = "a=candidate:";
  line = trim(line);
  if (line.substr(0, prefix.size()) != prefix) return NotCandidate{};
  auto f = fields(line.substr(prefix.size()));
  if (f.size() < 8) return UnusableCandidate{};
  if (lower(f[2]) != "udp") return UnusableCandidate{};
  asio::error_code ec;
  auto ip = asio::ip::make_address(std::string(f[4]), ec);
  auto port = readU32(f[5], true);
  if (ec || !port || *port > 0xFFFF) return UnusableCandidate{};
  return ParsedCandidate{SocketAddr(ip, uint16_t(*port)), f[7] == "host", f[7] == "relay"};
}

UsableOffer usable_offer(std::string_view sdp) {
  UsableOffer out;
  for (std::string_view line : linesWithEnds(sdp)) {
    auto c = parse_candidate(line);
    if (std::holds_alternative<UnusableCandidate>(c)) continue;
    if (auto* p = usable(c)) out.candidates.push_back(*p);
    out.sdp += line;
  }
  return out;
}

bool is_loopback(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  auto v6 = ip.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

bool has_loopback(const std::vector<ParsedCandidate>& candidates) {
  for (const auto& c : candidates)
    if (is_loopback(c.addr.address())) return true;
  return false;
}

std::string loopback_only_for_loopback(std::string_view sdp, bool offerHasLoopback) {
  auto lines = linesWithEnds(sdp);
  bool allLoopback = true;
  for (std::string_view line : lines) {
    auto c = parse_candidate(line);
    if (auto* p = usable(c); p && !is_loopback(p->addr.address())) allLoopback = false;
  }
  if (allLoopback || offerHasLoopback) return std::string(sdp);
  std::string out;
  for (std::string_view line : lines) {
    auto c = parse_candidate(line);
    if (auto* p = usable(c); p && is_loopback(p->addr.address())) continue;
    out += line;
  }
  return out;
}

std::string filter_candidates(std::string_view sdp, const std::function<bool(const SocketAddr&)>& announces) {
  std::string out;
  for (std::string_view line : linesWithEnds(sdp)) {
    auto c = parse_candidate(line);
    if (auto* p = usable(c); p && !announces(p->addr)) continue;
    out += line;
  }
  return out;
}

bool public_for_nat64(const asio::ip::address_v4& ip) {
  struct Net {
    uint32_t base;
    int bits;
  };
  static constexpr Net kPrivate[] = {{0x0A000000, 8},  {0x7F000000, 8},  {0xA9FE0000, 16},
                                     {0xAC100000, 12}, {0xC0A80000, 16}, {0x64400000, 10}};
  uint32_t a = ip.to_uint();
  for (const Net& n : kPrivate)
    if ((a >> (32 - n.bits)) == (n.base >> (32 - n.bits))) return false;
  return true;
}

std::string with_nat64(std::string_view sdp) {
  auto lines = linesWithEnds(sdp);
  std::string synthesized;
  std::set<SocketAddr> taken;
  size_t lastCandidate = lines.size();
  int n = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].substr(0, 12) == "a=candidate:") lastCandidate = i;
    auto c = parse_candidate(lines[i]);
    auto* p = usable(c);
    if (!p || !p->addr.address().is_v4() || !public_for_nat64(p->addr.address().to_v4())) continue;
    if (!taken.insert(p->addr).second) continue;
    auto f = fields(trim(lines[i]).substr(12));
    auto priority = readU32(f[3], false);
    uint32_t mapped = priority && *priority > 2 ? *priority - 1 : 1;
    asio::ip::address_v6::bytes_type b{};
    b[1] = 0x64, b[2] = 0xff, b[3] = 0x9b;
    auto v4 = p->addr.address().to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
    synthesized += "a=candidate:n64" + std::to_string(++n) + " 1 udp " + std::to_string(mapped) + " " +
                   asio::ip::address_v6(b).to_string() + " " + std::to_string(p->addr.port()) + " typ host\r\n";
  }
  if (synthesized.empty()) return std::string(sdp);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i == lastCandidate) {
      // A candidate on the last line without its line end still needs one before ours.
      if (out.back() != '\n') out += "\r\n";
      out += synthesized;
    }
  }
  return out;
}

}  // namespace kk_link::rtc::signal
