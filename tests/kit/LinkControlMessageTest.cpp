#include <gtest/gtest.h>

#include "kit/LinkChannel.h"
#include "kit/LinkControlMessage.h"

namespace kelo {
namespace {

TEST(LinkChannelTest, RawValuesMapToTheFiveChannelsOnly) {
  EXPECT_FALSE(linkChannel(0));
  EXPECT_FALSE(linkChannel(6));
  EXPECT_FALSE(linkChannel(255));
  EXPECT_EQ(linkChannel(5), LinkChannel::cursor);
  ASSERT_EQ(allLinkChannels.size(), 5u);
  for (size_t i = 0; i < allLinkChannels.size(); ++i) EXPECT_EQ(raw(allLinkChannels[i]), i + 1);
}

TEST(LinkChannelTest, CloseCodesStopAtReplaced) {
  EXPECT_EQ(linkCloseCode(6), LinkCloseCode::replaced);
  EXPECT_EQ(linkCloseCode(0), LinkCloseCode::normal);
  EXPECT_FALSE(linkCloseCode(7));
  EXPECT_EQ(raw(LinkCloseCode::shuttingDown), 5u);
}

TEST(LinkControlMessageTest, OnlyObjectsWithAStringTypeMakeAMessage) {
  struct Case {
    const char* text;
    const char* type;  // null: no message
  } cases[] = {
      {R"({"t":"video.open","id":3})", "video.open"},
      {R"({"id":1, "t":"a"})", "a"},
      {R"({"t":3})", nullptr},
      {R"({"t":null})", nullptr},
      {R"({"id":3})", nullptr},
      {"[1,2]", nullptr},
      {R"("video.open")", nullptr},
      {"not json", nullptr},
      {"", nullptr},
  };
  for (auto& c : cases) {
    auto message = LinkControlMessage::from(c.text);
    if (!c.type) {
      EXPECT_FALSE(message) << c.text;
      continue;
    }
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(message->type, c.type);
    EXPECT_EQ(message->json, c.text) << "the text is kept exactly as received";
  }
}

TEST(LinkControlMessageTest, ObjectHoldsEveryMemberAndNeverFails) {
  auto message = LinkControlMessage::from(R"({"t":"report","fps":29.5,"n":3})");
  ASSERT_TRUE(message);
  Json o = message->object();
  EXPECT_EQ(o["t"], "report");
  EXPECT_TRUE(o["n"].is_number_integer());
  EXPECT_DOUBLE_EQ(o["fps"].get<double>(), 29.5);
  EXPECT_EQ((LinkControlMessage{"x", "garbage"}.object()), Json::object());
  EXPECT_EQ((LinkControlMessage{"x", "[1]"}.object()), Json::object());
}

TEST(LinkControlMessageTest, StreamNumbersAreIntegralAndInRange) {
  struct Case {
    const char* message;
    std::optional<int> number;
  } cases[] = {
      {R"({"id":3})", 3},       {R"({"id":3.0})", 3},     {R"({"id":1})", 1},
      {R"({"id":255})", 255},   {R"({"id":3.5})", {}},    {R"({"id":true})", {}},
      {R"({"id":"3"})", {}},    {R"({"id":0})", {}},      {R"({"id":256})", {}},
      {R"({"id":-1})", {}},     {R"({})", {}},            {R"({"id":null})", {}},
      {R"({"id":1e300})", {}},  {R"({"id":18446744073709551615})", {}},
  };
  for (auto& c : cases) EXPECT_EQ(streamNumber(parseJson(c.message)), c.number) << c.message;
}

TEST(LinkControlMessageTest, InputRejectedSetsItsOwnMembersFirst) {
  struct Case {
    int status;
    const char* refusal;
    const char* expected;
  } cases[] = {
      {409, R"({"code":"no-control","message":"take control first"})",
       R"({"code":"no-control","message":"take control first","seq":7,"status":409,"t":"input.rejected"})"},
      {429, R"({"error":"slow down"})",
       R"({"code":"rate-limited","error":"slow down","message":"slow down","seq":7,"status":429,"t":"input.rejected"})"},
      {400, "{}", R"({"code":"bad-event","message":"refused","seq":7,"status":400,"t":"input.rejected"})"},
      {401, "null", R"({"code":"unauthorized","message":"refused","seq":7,"status":401,"t":"input.rejected"})"},
      {403, "{}", R"({"code":"no-permission","message":"refused","seq":7,"status":403,"t":"input.rejected"})"},
      {500, R"({"status":200,"t":"other","seq":1,"elsewhere":true})",
       R"({"code":"error","elsewhere":true,"message":"refused","seq":7,"status":500,"t":"input.rejected"})"},
      {409, R"({"controllerDevice":{"id":"d1","name":"A"}})",
       R"({"code":"no-control","controllerDevice":{"id":"d1","name":"A"},"message":"refused","seq":7,"status":409,"t":"input.rejected"})"},
      {409, R"({"controllerDevice":null})",
       R"({"code":"no-control","message":"refused","seq":7,"status":409,"t":"input.rejected"})"},
  };
  for (auto& c : cases) EXPECT_EQ(inputRejected(7, c.status, parseJson(c.refusal)).dump(), c.expected) << c.refusal;
}

}  // namespace
}  // namespace kelo
