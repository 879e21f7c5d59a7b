#include <gtest/gtest.h>

#include "link/core/endpoint/Binding.h"
#include "link/core/wire/Framing.h"
#include "link/core/wire/JsonRecord.h"
#include "link/core/wire/Records.h"

using namespace kk_link;
using json::RecordError;

namespace {

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RecordError& e) {
    return e.what();
  }
  return "no error";
}

kelo::Json frameObject(const std::string& text) { return framing::decode(text); }

}  // namespace

TEST(Records, EmptyHelloIs109BytesInByteOrder) {
  std::string text = framing::encode(session::hello_message({}), 262144).substr(4);
  EXPECT_EQ(text,
            "{\"app\":{\"name\":\"\",\"version\":\"\"},\"credential\":\"\",\"device\":{\"id\":\"\",\"name\":\"\"},"
            "\"features\":[],\"t\":\"hello\",\"v\":1}");
  EXPECT_EQ(text.size(), 109u);
}

TEST(Records, HelloRoundTripsAndReadsLeniently) {
  session::Hello h{"pair 123456", {"dev-1", "Phone"}, {"app", "1.2"}, {"duplex", "credit"}};
  EXPECT_EQ(session::read_hello(session::hello_message(h)), h);
  EXPECT_EQ(session::read_hello(frameObject("{\"t\":\"hello\",\"v\":1}")), session::Hello{});
  auto twice = frameObject("{\"credential\":\"a\",\"credential\":\"b\"}");
  EXPECT_EQ(session::read_hello(twice).credential, "b");
  auto extra = frameObject("{\"device\":{\"id\":\"x\",\"platform\":\"ios\"}}");
  EXPECT_EQ(session::read_hello(extra).device.id, "x");
}

TEST(Records, ReaderErrors) {
  struct Case {
    std::function<void()> read;
    std::string error;
  } cases[] = {
      {[] { session::read_hello(kelo::Json{{"credential", 5}}); }, "invalid type: integer `5`, expected a string"},
      {[] { session::read_hello(kelo::Json("x")); }, "invalid type: string \"x\", expected struct Hello"},
      {[] { session::read_hello(kelo::Json{{"features", "duplex"}}); },
       "invalid type: string \"duplex\", expected a sequence"},
      {[] { session::read_welcome(kelo::Json{{"maxDatagram", 4294967296ull}}); },
       "invalid value: integer `4294967296`, expected u32"},
      {[] { session::read_welcome(kelo::Json{{"maxDatagram", -1}}); }, "invalid value: integer `-1`, expected u32"},
      {[] { session::read_welcome(kelo::Json{{"maxDatagram", 1.5}}); },
       "invalid type: floating point `1.5`, expected u32"},
      {[] { binding::read_binding(kelo::Json{{"id", "a"}, {"key", "b"}}); }, "missing field `sig`"},
      {[] { binding::read_binding(kelo::Json::array({"a", "b"})); },
       "invalid length 2, expected struct Binding with 3 elements"},
      {[] { binding::binding_from_text(R"({"id":"a","key":"b","key":"c","sig":"d"})"); }, "duplicate field `key`"},
  };
  for (auto& c : cases) EXPECT_EQ(errorOf(c.read), c.error);
}

TEST(Records, WelcomeFields) {
  EXPECT_EQ(session::read_welcome(kelo::Json{{"maxDatagram", 4294967295ull}}).maxDatagram, 4294967295u);
  EXPECT_TRUE(session::read_welcome(kelo::Json::object()).principal.is_null());
  EXPECT_EQ(session::read_welcome(kelo::Json{{"principal", "dev"}}).principal, kelo::Json("dev"));
  session::Welcome w{{"id", "Mac", "macOS"}, kelo::Json{{"device", "d"}}, {"duplex"}, 1200};
  EXPECT_EQ(session::read_welcome(session::welcome_message(w)), w);
  // Arrays of the fields in order, defaults for missing trailing ones.
  EXPECT_EQ(session::read_server_info(kelo::Json::array({"i", "n"})), (session::ServerInfo{"i", "n", ""}));
  EXPECT_EQ(binding::read_binding(kelo::Json::array({"a", "b", "c"})), (binding::Binding{"a", "b", "c"}));
}

TEST(Records, DeniedMessage) {
  EXPECT_EQ(session::denied_message("busy", "full"),
            kelo::Json({{"code", "busy"}, {"message", "full"}, {"t", "denied"}}));
}
