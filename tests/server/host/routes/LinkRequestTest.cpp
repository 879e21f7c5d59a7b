#include "server/accounts/RemoteDevice.h"
#include "server/host/routes/Router.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using Items = std::map<std::string, std::string>;

TEST(LinkRequest, PathsAndQueriesReadLikeLocalTargets) {
  struct Case {
    std::string path;
    std::string expectedPath;
    Items query;
  } cases[] = {
      {"/status?x=1", "/status", {{"x", "1"}}},
      {"status", "/status", {}},
      {"/stream?a=1&a=2&b&c=x+y&d=%41", "/stream", {{"a", "2"}, {"b", ""}, {"c", "x+y"}, {"d", "A"}}},
      {"/%73tatus", "/status", {}},
      {"/a b?x=1", "/a b?x=1", {}},
      {"", "/", {}},
  };
  auto device = std::make_shared<RemoteDevice>();
  device->id = "phone-test-01";
  for (auto& c : cases) {
    HTTPRequest r = Router::linkRequest("get", c.path, {{"X-One", "1"}}, "body", device);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, c.expectedPath) << c.path;
    EXPECT_EQ(r.query, c.query) << c.path;
    EXPECT_EQ(r.headers, (Items{{"x-one", "1"}}));
    EXPECT_EQ(r.body, "body");
    EXPECT_EQ(r.remote, device);
  }
}

TEST(LinkRequest, QueryItemsDropOneLeadingMark) {
  EXPECT_EQ(Router::queryItems("?fps=30&cursor=client&status=1"),
            (Items{{"fps", "30"}, {"cursor", "client"}, {"status", "1"}}));
  EXPECT_EQ(Router::queryItems("display=2"), (Items{{"display", "2"}}));
  EXPECT_EQ(Router::queryItems("??a=1"), (Items{{"?a", "1"}}));
  EXPECT_EQ(Router::queryItems("a=1 2"), Items{}) << "not a valid query";
  EXPECT_EQ(Router::queryItems(""), Items{});
}

TEST(LinkRequest, CallRunsTheRouterInMemory) {
  HTTPRequest r = Router::linkRequest("GET", "/nothing", {}, "", nullptr);
  auto [status, headers, body] = Router::call(r);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(headers.at("content-type"), "application/json");
  EXPECT_EQ(body, R"({"error":"no such endpoint \/nothing"})");
}

}  // namespace
}  // namespace kelo
