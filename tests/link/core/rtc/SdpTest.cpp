#include "link/core/rtc/Sdp.h"

#include <gtest/gtest.h>

namespace kk_link::rtc {
namespace {

const char* kFp =
    "8F:2A:51:01:C9:0B:77:DE:3A:64:10:FE:22:9C:5E:71:0D:B3:4A:88:96:1F:C2:E0:7B:55:13:A9:6C:04:D8:3E";

// A browser's data-only offer: credentials and fingerprint in the media section, one host
// candidate behind a ".local" name and one loopback candidate.
std::string browser_offer() {
  return std::string("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                     "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
                     "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                     "a=candidate:1 1 udp 2113937151 3f1c-aa.local 53211 typ host generation 0 network-cost 999\r\n"
                     "a=candidate:2 1 udp 2113939711 127.0.0.1 53212 typ host generation 0\r\n"
                     "a=candidate:3 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active\r\n"
                     "a=ice-ufrag:Wq3b\r\na=ice-pwd:f9KkRrN1Nn2hKx8g0ZcQXXsm\r\n"
                     "a=ice-options:trickle\r\na=fingerprint:sha-256 ") +
         kFp + "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

TEST(SdpTest, ReadsABrowserOffer) {
  auto d = Sdp::parse(browser_offer(), SdpType::offer);
  EXPECT_EQ(d.ufrag, "Wq3b");
  EXPECT_EQ(d.pwd, "f9KkRrN1Nn2hKx8g0ZcQXXsm");
  EXPECT_EQ(Sdp::fingerprint_text(d.fingerprint), kFp);
  EXPECT_EQ(d.setup, SetupRole::actpass);
  EXPECT_EQ(d.mid, "0");
  EXPECT_TRUE(d.bundle);
  EXPECT_EQ(d.sctp_port, 5000);
  EXPECT_EQ(d.max_message_size, 262144u);
  ASSERT_EQ(d.candidates.size(), 1u);  // the ".local" name and the TCP candidate are skipped
  EXPECT_EQ(addr_text(d.candidates[0].addr), "127.0.0.1:53212");
  EXPECT_EQ(d.candidates[0].priority, 2113939711u);
}

TEST(SdpTest, SessionLevelValuesApplyToTheMediaSection) {
  std::string sdp = std::string("v=0\r\no=rtc 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                "a=ice-ufrag:u1\r\na=ice-pwd:p1p1p1p1p1p1p1p1p1p1p1p1\r\n"
                                "a=fingerprint:sha-256 ") +
                    kFp + "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\na=setup:passive\r\n";
  auto d = Sdp::parse(sdp, SdpType::answer);
  EXPECT_EQ(d.ufrag, "u1");
  EXPECT_EQ(d.mid, "data");
  EXPECT_EQ(d.setup, SetupRole::passive);
  EXPECT_FALSE(d.bundle);
}

TEST(SdpTest, WritesWhatItReads) {
  auto d = Sdp::parse(browser_offer(), SdpType::offer);
  d.candidates.push_back(Candidate::local(CandidateType::srflx, SocketAddr(asio::ip::make_address("198.51.100.7"), 40000),
                                          SocketAddr(asio::ip::make_address("10.0.0.2"), 40000)));
  std::string text = Sdp::write(d);
  auto back = Sdp::parse(text, SdpType::offer);
  EXPECT_EQ(back.ufrag, d.ufrag);
  EXPECT_EQ(back.pwd, d.pwd);
  EXPECT_EQ(back.fingerprint, d.fingerprint);
  EXPECT_EQ(back.mid, d.mid);
  EXPECT_EQ(back.session_id, "4611731400430051336");
  ASSERT_EQ(back.candidates.size(), 2u);
  EXPECT_EQ(back.candidates[1].line(), d.candidates[1].line());
  EXPECT_EQ(addr_text(*back.candidates[1].related), "10.0.0.2:40000");
  EXPECT_EQ(Sdp::write(back), text);
}

TEST(SdpTest, AnAnswerRefusesTheOffersOtherMediaInPlace) {
  std::string sdp = browser_offer();
  sdp.insert(sdp.find("m=application"), "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a0\r\n");
  auto d = Sdp::parse(sdp, SdpType::offer);
  EXPECT_EQ(d.application_index, 1u);
  std::string answer = Sdp::write(d);
  EXPECT_LT(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a0"), answer.find("m=application"));
}

TEST(SdpTest, RefusesDescriptionsThatCannotCarryAChannel) {
  std::string offer = browser_offer();
  auto without = [&](const std::string& what) {
    std::string s = offer;
    size_t at = s.find(what);
    s.erase(at, s.find("\r\n", at) + 2 - at);
    return s;
  };
  auto replaced = [&](const std::string& what, const std::string& with) {
    std::string s = offer;
    s.replace(s.find(what), what.size(), with);
    return s;
  };
  struct Case {
    const char* name;
    std::string sdp;
    SdpType type;
    const char* error;
  } cases[] = {
      {"no fingerprint", without("a=fingerprint"), SdpType::offer, "SDP: no sha-256 fingerprint"},
      {"sha-1 only", replaced("sha-256 ", "sha-1 "), SdpType::offer, "SDP: no sha-256 fingerprint"},
      {"short digest", replaced(":D8:3E", ""), SdpType::offer, "SDP: no sha-256 fingerprint"},
      {"no application", replaced("m=application 9 UDP/DTLS/SCTP", "m=video 9 UDP/TLS/RTP/SAVPF"),
       SdpType::offer, "SDP: no m=application line"},
      {"no ufrag", without("a=ice-ufrag"), SdpType::offer, "SDP: no ICE credentials"},
      {"actpass answer", offer, SdpType::answer, "SDP: an answer says a=setup:actpass"},
      {"bad port", replaced("sctp-port:5000", "sctp-port:x"), SdpType::offer, "SDP: bad a=sctp-port"},
      {"too long", offer + std::string(Sdp::kMaxSize, 'a'), SdpType::offer, "SDP: longer than 65536 bytes"},
      {"not sdp", "hello", SdpType::offer, "SDP: does not start with v=0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Sdp::parse(c.sdp, c.type);
      ADD_FAILURE() << "parsed";
    } catch (const RtcError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(CandidateTest, ReadsAndRefusesCandidateLines) {
  struct Case {
    const char* line;
    const char* addr;  // empty: refused with `error`
    const char* error;
  } cases[] = {
      {"a=candidate:1 1 UDP 2130706431 192.168.1.5 5000 typ host", "192.168.1.5:5000", ""},
      {"candidate:7 1 udp 1686052607 2001:db8::9 61000 typ srflx raddr :: rport 0", "[2001:db8::9]:61000", ""},
      {"candidate:1 1 udp 1 x.local 5000 typ host", "", "SDP: candidate address is a name"},
      {"candidate:1 1 tcp 1 1.2.3.4 5000 typ host", "", "SDP: candidate transport is not UDP"},
      {"candidate:1 1 udp 1 1.2.3.4 0 typ host", "", "SDP: candidate port out of range"},
      {"candidate:1 1 udp 99999999999 1.2.3.4 5 typ host", "", "SDP: candidate priority is not a number"},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ", "", "SDP: candidate line too short"},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ magic", "", "SDP: unknown candidate type"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      auto cand = Candidate::parse(c.line);
      EXPECT_EQ(addr_text(cand.addr), c.addr);
    } catch (const RtcError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(CandidateTest, RefusesLocalAddressesNoPeerCanReach) {
  for (const char* ip : {"0.0.0.0", "255.255.255.255", "169.254.3.4", "224.0.0.1", "::", "ff02::1"}) {
    SCOPED_TRACE(ip);
    EXPECT_THROW(Candidate::local(CandidateType::host, SocketAddr(asio::ip::make_address(ip), 5000)), RtcError);
  }
  auto c = Candidate::local(CandidateType::host, SocketAddr(asio::ip::make_address("127.0.0.1"), 5000));
  EXPECT_EQ(c.priority >> 24, 126u);
}

}  // namespace
}  // namespace kk_link::rtc
