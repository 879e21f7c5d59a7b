#include "server/host/http/HTTPResponseParser.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(HTTPResponseParser, AHeadSplitOverTwoFeedsGivesTheBodyAfterIt) {
  HTTPResponseParser parser;
  EXPECT_EQ(parser.feed("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"), "");
  EXPECT_FALSE(parser.status);
  EXPECT_EQ(parser.feed("Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}"), "{\"ok\":true}");
  EXPECT_EQ(parser.status, 200);
  EXPECT_EQ(parser.headers, (std::map<std::string, std::string>{{"content-type", "application/json"},
                                                                 {"content-length", "11"}}));
  EXPECT_EQ(parser.feed("more"), "more") << "after the head every byte is body";
}

TEST(HTTPResponseParser, StatusLinesAndHeaderLines) {
  struct Case {
    std::string head;
    int status;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"HTTP/1.1  404   Not Found", 404, {}},
      {"HTTP/1.1 abc", 500, {}},
      {"HTTP/1.1", 500, {}},
      {"", 500, {}},
      {"HTTP/1.1 200 OK\r\n  X-A :\t one \r\nno colon\r\nx-a: two", 200, {{"x-a", "two"}}},
      {"HTTP/1.1 101 Switching\r\nConnection: upgrade\r\nUpgrade: x", 101, {{"upgrade", "x"}}},
  };
  for (auto& c : cases) {
    HTTPResponseParser parser;
    EXPECT_EQ(parser.feed(c.head + "\r\n\r\nbody"), "body") << c.head;
    EXPECT_EQ(parser.status, c.status) << c.head;
    EXPECT_EQ(parser.headers, c.headers) << c.head;
  }
}

}  // namespace
}  // namespace kelo
