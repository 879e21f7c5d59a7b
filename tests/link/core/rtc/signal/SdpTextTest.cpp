#include <gtest/gtest.h>

#include "link/core/rtc/signal/SdpText.h"

using namespace kk_link::rtc;
using namespace kk_link::rtc::signal;

namespace {

std::string cand(const std::string& addr, const std::string& port = "5000", const std::string& priority = "100",
                 const std::string& transport = "udp", const std::string& type = "host") {
  return "a=candidate:1 1 " + transport + " " + priority + " " + addr + " " + port + " typ " + type + "\r\n";
}

const std::string kHead = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
const std::string kTail = "a=sctp-port:5000\r\n";

}  // namespace

TEST(SdpFingerprintTest, TakesTheFirstSha256Line) {
  std::string upper = "AB";
  for (int i = 1; i < 32; ++i) upper += ":AB";
  struct Case {
    std::string sdp;
    std::optional<std::string> want;
  };
  const std::string ab = "sha256:" + std::string(64, 'a').replace(0, 64, [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }());
  for (const Case& c : std::vector<Case>{
           {"v=0\r\na=fingerprint:SHA-256 " + upper + "\r\n", ab},
           {"v=0\n  a=fingerprint:sha-256   " + upper + "  \n", ab},
           {"a=fingerprint:sha-1 " + upper.substr(0, 59) + "\r\na=fingerprint:sha-256 " + upper + "\r\n", ab},
           {"a=fingerprint:sha-256 " + upper + "\r\na=fingerprint:sha-256 " + std::string(64, '0') + "\r\n", ab},
           {"a=fingerprint:sha-256 " + upper.substr(0, 92) + "\r\n", std::nullopt},
           {"a=fingerprint:sha-256 " + std::string(63, '0') + "g\r\n", std::nullopt},
           {"a=fingerprint:sha-2566 " + upper + "\r\n", std::nullopt},
           {"v=0\r\n", std::nullopt},
       })
    EXPECT_EQ(sdp_fingerprint(c.sdp), c.want) << c.sdp;
  EXPECT_EQ(fingerprint_string("\x01\xfe"), "sha256:01fe");
}

TEST(ParseCandidateTest, KnowsUsableUnusableAndOtherLines) {
  struct Case {
    std::string line;
    int outcome;  // 0 usable, 1 unusable, 2 not a candidate
    std::string addr;
    bool host = false, relay = false;
  };
  for (const Case& c : std::vector<Case>{
           {cand("192.0.2.7"), 0, "192.0.2.7:5000", true},
           {cand("192.0.2.7", "5000", "1", "UDP", "relay"), 0, "192.0.2.7:5000", false, true},
           {cand("2001:db8::1", "+7"), 0, "[2001:db8::1]:7", true},
           {cand("192.0.2.7", "5000", "1", "udp", "srflx"), 0, "192.0.2.7:5000"},
           {cand("192.0.2.7", "5000", "1", "tcp"), 1, ""},
           {cand("abc.local"), 1, ""},
           {cand("192.0.2.7", "65536"), 1, ""},
           {cand("192.0.2.7", "-1"), 1, ""},
           {"a=candidate:1 1 udp 1 192.0.2.7 5000 typ", 1, ""},
           {"a=Candidate:1 1 udp 1 192.0.2.7 5000 typ host", 2, ""},
           {"a=mid:0", 2, ""},
       }) {
    auto got = parse_candidate(c.line);
    ASSERT_EQ(int(got.index()), c.outcome) << c.line;
    if (auto* p = std::get_if<ParsedCandidate>(&got)) {
      EXPECT_EQ(addr_text(p->addr), c.addr) << c.line;
      EXPECT_EQ(p->host, c.host) << c.line;
      EXPECT_EQ(p->relay, c.relay) << c.line;
    }
  }
}

TEST(UsableOfferTest, LeavesOutOnlyUnusableCandidates) {
  std::string sdp = kHead + cand("192.0.2.7") + cand("x.local") + cand("10.0.0.1", "9", "1", "TCP") +
                    cand("127.0.0.1") + kTail + "a=candidate:9 1 udp 1 ::1 1 typ host";
  auto u = usable_offer(sdp);
  EXPECT_EQ(u.sdp, kHead + cand("192.0.2.7") + cand("127.0.0.1") + kTail + "a=candidate:9 1 udp 1 ::1 1 typ host");
  ASSERT_EQ(u.candidates.size(), 3u);
  EXPECT_TRUE(has_loopback(u.candidates));
  u.candidates.erase(u.candidates.begin() + 1, u.candidates.end());
  EXPECT_FALSE(has_loopback(u.candidates));
}

TEST(LoopbackTest, AddressesThatCount) {
  for (const char* a : {"127.0.0.1", "127.255.1.2", "::1", "::ffff:127.0.0.9"})
    EXPECT_TRUE(is_loopback(asio::ip::make_address(a))) << a;
  for (const char* a : {"128.0.0.1", "::2", "::ffff:10.0.0.1", "192.0.2.7"})
    EXPECT_FALSE(is_loopback(asio::ip::make_address(a))) << a;
}

TEST(LoopbackTest, AnAnswerKeepsLoopbackOnlyWhenItHasNothingElseOrTheOfferHasIt) {
  std::string onlyLoop = kHead + cand("127.0.0.1") + kTail;
  EXPECT_EQ(loopback_only_for_loopback(onlyLoop, false), onlyLoop);
  std::string mixed = kHead + cand("127.0.0.1") + cand("192.0.2.7") + kTail;
  EXPECT_EQ(loopback_only_for_loopback(mixed, true), mixed);
  EXPECT_EQ(loopback_only_for_loopback(mixed, false), kHead + cand("192.0.2.7") + kTail);
  EXPECT_EQ(loopback_only_for_loopback(kHead, false), kHead);
}

TEST(FilterCandidatesTest, AsksTheHubAboutEachUsableLine) {
  std::string sdp = kHead + cand("192.0.2.7") + cand("198.51.100.1") + cand("x.local") + kTail;
  std::vector<std::string> asked;
  auto out = filter_candidates(sdp, [&](const SocketAddr& a) {
    asked.push_back(addr_text(a));
    return a.address().to_string() != "198.51.100.1";
  });
  EXPECT_EQ(out, kHead + cand("192.0.2.7") + cand("x.local") + kTail);
  EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.7:5000", "198.51.100.1:5000"}));
}

TEST(Nat64Test, SynthesizesOneHostLinePerPublicIpv4Address) {
  std::string sdp = kHead + cand("203.0.113.5", "5000", "100") + cand("203.0.113.5", "5000", "50") +
                    cand("203.0.113.5", "6000", "2") + cand("2001:db8::1") + cand("198.51.100.9", "7", "x") + kTail;
  EXPECT_EQ(with_nat64(sdp), kHead + cand("203.0.113.5", "5000", "100") + cand("203.0.113.5", "5000", "50") +
                                 cand("203.0.113.5", "6000", "2") + cand("2001:db8::1") +
                                 cand("198.51.100.9", "7", "x") +
                                 "a=candidate:n641 1 udp 99 64:ff9b::cb00:7105 5000 typ host\r\n"
                                 "a=candidate:n642 1 udp 1 64:ff9b::cb00:7105 6000 typ host\r\n"
                                 "a=candidate:n643 1 udp 1 64:ff9b::c633:6409 7 typ host\r\n" +
                                 kTail);
  std::string priv = kHead;
  for (const char* a : {"10.1.2.3", "172.20.0.1", "192.168.1.2", "169.254.0.9", "100.100.0.1", "127.0.0.1"})
    priv += cand(a);
  EXPECT_EQ(with_nat64(priv), priv);
  for (const char* a : {"100.128.0.1", "172.32.0.1", "0.1.2.3", "224.0.0.1"})
    EXPECT_TRUE(public_for_nat64(asio::ip::make_address_v4(a))) << a;
  // A last candidate line without its line end gets one before the synthesized line.
  EXPECT_EQ(with_nat64("v=0\na=candidate:1 1 udp 10 203.0.113.5 1 typ srflx"),
            "v=0\na=candidate:1 1 udp 10 203.0.113.5 1 typ srflx\r\na=candidate:n641 1 udp 9 64:ff9b::cb00:7105 1 typ host\r\n");
}
