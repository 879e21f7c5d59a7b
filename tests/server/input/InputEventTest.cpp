#include "server/host/http/HTTPError.h"
#include "server/input/InputEvent.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(InputEventTest, DecodesEveryFieldAndIgnoresUnknownKeys) {
  InputEvent e = InputEvent::decode(
      R"({"type":"scroll","display":2,"x":0.25,"y":0.75,"dx":-3,"dy":4.5,"text":"hé",)"
      R"("key":"a","modifiers":["shift","cmd"],"button":"left","phase":"ended","vx":10,)"
      R"("vy":-20,"seq":9007199254740993,"extra":{"ignored":true}})");
  EXPECT_EQ(e.type, "scroll");
  EXPECT_EQ(e.display, 2);
  EXPECT_EQ(e.x, 0.25);
  EXPECT_EQ(e.y, 0.75);
  EXPECT_EQ(e.dx, -3);
  EXPECT_EQ(e.dy, 4.5);
  EXPECT_EQ(e.text, "hé");
  EXPECT_EQ(e.key, "a");
  EXPECT_EQ(e.modifiers, (std::vector<std::string>{"shift", "cmd"}));
  EXPECT_EQ(e.button, "left");
  EXPECT_EQ(e.phase, "ended");
  EXPECT_EQ(e.vx, 10);
  EXPECT_EQ(e.vy, -20);
  EXPECT_EQ(e.seq, 9007199254740993);
}

TEST(InputEventTest, NullAndMissingOptionalsAreAbsent) {
  InputEvent e = InputEvent::decode(R"({"type":"move","x":null,"seq":null,"modifiers":null})");
  EXPECT_EQ(e.type, "move");
  EXPECT_FALSE(e.x);
  EXPECT_FALSE(e.y);
  EXPECT_FALSE(e.seq);
  EXPECT_FALSE(e.modifiers);
}

TEST(InputEventTest, IntegersMayCarryAZeroFraction) {
  EXPECT_EQ(InputEvent::decode(R"({"type":"move","seq":12.0})").seq, 12);
}

TEST(InputEventTest, RejectsBadBodiesWithTheDecodeMessage) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"", "invalid JSON body: the data is not valid JSON"},
      {"{", "invalid JSON body: the data is not valid JSON"},
      {"[1]", "invalid JSON body: expected a JSON object"},
      {R"({"x":1})", "invalid JSON body: missing \"type\""},
      {R"({"type":null})", "invalid JSON body: missing \"type\""},
      {R"({"type":3})", "invalid JSON body: \"type\" must be a string"},
      {R"({"type":"move","x":"0.5"})", "invalid JSON body: \"x\" must be a number"},
      {R"({"type":"move","seq":1.5})", "invalid JSON body: \"seq\" must be an integer"},
      {R"({"type":"move","display":"1"})", "invalid JSON body: \"display\" must be an integer"},
      {R"({"type":"move","seq":18446744073709551615})",
       "invalid JSON body: \"seq\" must be an integer"},
      {R"({"type":"key","modifiers":"shift"})",
       "invalid JSON body: \"modifiers\" must be an array of strings"},
      {R"({"type":"key","modifiers":["shift",1]})",
       "invalid JSON body: \"modifiers\" must be an array of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      InputEvent::decode(c.body);
      ADD_FAILURE() << "decoded";
    } catch (const HTTPError& error) {
      EXPECT_EQ(error.status, 400);
      EXPECT_EQ(error.message, c.message);
    }
  }
}

}  // namespace
}  // namespace kelo
