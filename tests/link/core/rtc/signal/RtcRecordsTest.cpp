#include <gtest/gtest.h>

#include "link/core/LinkError.h"
#include "link/core/rtc/signal/RtcRecords.h"

using namespace kk_link;
using namespace kk_link::rtc::signal;
using error::ErrorKind;
using error::LinkError;

namespace {

std::string offerError(const std::string& text) {
  try {
    RtcOffer::parse(text);
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << text;
    return e.message();
  }
  return "";
}

std::string answerError(const std::string& text) {
  try {
    RtcAnswer::parse(text);
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Protocol) << text;
    return e.message();
  }
  return "";
}

// A valid offer whose whole text is exactly `size` bytes, padded inside the SDP.
std::string offerOfSize(size_t size) {
  std::string head = R"({"v":1,"offer":"v=0)", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST(RtcOfferTest, ReadsAndWritesInMemberOrder) {
  RtcOffer o = RtcOffer::parse(R"({"restart":null,"offer":"v=0\r\n","v":1,"device":{"name":"Phone","id":"d1","x":3},
                                   "rk":"ab","extra":[1]})");
  EXPECT_EQ(o.offer, "v=0\r\n");
  EXPECT_EQ(o.device.id, "d1");
  EXPECT_EQ(o.device.name, "Phone");
  EXPECT_EQ(o.rk, "ab");
  EXPECT_FALSE(o.restart);
  EXPECT_EQ(o.to_json(), R"({"v":1,"offer":"v=0\r\n","device":{"id":"d1","name":"Phone"},"rk":"ab"})");
  o.rk.reset();
  o.restart = "tok";
  EXPECT_EQ(RtcOffer::parse(o.to_json()).restart, "tok");

  RtcOffer bare = RtcOffer::parse(R"({"v":1,"offer":"v=0"})");
  EXPECT_EQ(bare.device.id, "");
  EXPECT_EQ(bare.device.name, "");
  EXPECT_EQ(bare.to_json(), R"({"v":1,"offer":"v=0","device":{"id":"","name":""}})");
}

TEST(RtcOfferTest, RefusesWithTheReadersWords) {
  EXPECT_EQ(offerError(offerOfSize(65536)), "");
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {offerOfSize(65537), "offer over 65536 bytes"},
           {R"({"v":2,"offer":"v=0"})", "offer version 2 (want 1)"},
           {R"({"v":1,"offer":"V=0"})", "offer is not an SDP"},
           {R"({"v":1,"offer":" v=0"})", "offer is not an SDP"},
           {R"({"v":1})", "offer: missing field `offer`"},
           {R"({"v":1,"v":1,"offer":"v=0"})", "offer: duplicate field `v`"},
           {R"({"v":"1","offer":"v=0"})", "offer: invalid type: string \"1\", expected u32"},
           {R"({"v":1,"offer":"v=0"} x)", ""},
       }) {
    std::string got = offerError(c.text);
    if (c.error.empty())
      EXPECT_EQ(got.rfind("offer: ", 0), 0u) << c.text << ": " << got;
    else
      EXPECT_EQ(got, c.error) << c.text.substr(0, 80);
  }
}

TEST(RtcAnswerTest, ReadsAndWritesRestartsOnlyWhenTrue) {
  RtcAnswer a;
  a.answer = "v=0\r\n";
  a.fingerprint = "sha256:00";
  a.binding = {"id", "key", "bsig"};
  a.sig = "c2ln";
  EXPECT_EQ(a.to_json(),
            R"({"v":1,"answer":"v=0\r\n","fingerprint":"sha256:00","binding":{"id":"id","key":"key","sig":"bsig"},"sig":"c2ln"})");
  a.restarts = true;
  std::string text = a.to_json();
  EXPECT_NE(text.find(R"(,"restarts":true})"), std::string::npos);
  RtcAnswer back = RtcAnswer::parse(text);
  EXPECT_TRUE(back.restarts);
  EXPECT_EQ(back.binding, a.binding);
  EXPECT_EQ(back.sig, a.sig);
  // The version is verify_answer's to judge.
  EXPECT_EQ(RtcAnswer::parse(R"({"v":7,"answer":"","fingerprint":"","binding":{"id":"","key":"","sig":""},"sig":""})").v, 7u);
}

TEST(RtcAnswerTest, RefusesWithTheReadersWords) {
  EXPECT_EQ(answerError(std::string(65537, ' ')), "answer over 65536 bytes");
  EXPECT_EQ(answerError(R"({"v":1,"answer":"","fingerprint":"","binding":{"id":"","key":""},"sig":""})"),
            "answer: missing field `sig`");
  EXPECT_EQ(answerError(R"({"v":1,"answer":"","fingerprint":"","sig":""})"), "answer: missing field `binding`");
  EXPECT_EQ(answerError("not json").rfind("answer: ", 0), 0u);
}

TEST(RestartKeyTest, CountsOnlyLowerCaseHexOf64) {
  std::string good(64, 'a');
  EXPECT_TRUE(valid_restart_key(good));
  EXPECT_TRUE(valid_restart_key(std::string(64, '7')));
  EXPECT_FALSE(valid_restart_key(std::string(63, 'a')));
  EXPECT_FALSE(valid_restart_key(std::string(65, 'a')));
  EXPECT_FALSE(valid_restart_key("A" + good.substr(1)));
  EXPECT_FALSE(valid_restart_key("g" + good.substr(1)));
}
