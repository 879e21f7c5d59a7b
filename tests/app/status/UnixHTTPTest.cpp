#include "app/AppError.h"
#include "app/status/UnixHTTP.h"

#include "support/ScriptedUnixService.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

std::string errorOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const AppError& error) {
    return error.description();
  }
  return "";
}

TEST(UnixHTTPParse, StatusLineAndBody) {
  struct Case {
    std::string answer;
    UnixHTTP::Response response;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", {200, "{}"}, ""},
      {"HTTP/1.0 200 OK\r\n\r\n", {200, ""}, ""},
      {"HTTP/1.1  503   Service Unavailable\r\n\r\n{\"error\":\"E\"}\r\n\r\nmore", {503, "{\"error\":\"E\"}\r\n\r\nmore"}, ""},
      {"HTTP/1.1 204\r\n\r\n", {204, ""}, ""},
      {"HTTP/2 200\r\n\r\n{}", {}, "bad status line: HTTP/2 200"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", {}, "bad status line: HTTP/1.1 2x0 OK"},
      {"HTTP/1.1\r\nX: y\r\n\r\n", {}, "bad status line: HTTP/1.1"},
      {"\r\n\r\n", {}, "bad status line: "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", {}, "no HTTP head in the answer"},
      {"", {}, "no HTTP head in the answer"},
      {"HTTP/1.1 200 \xff\r\n\r\n", {200, ""}, ""},
      {"\xffHTTP/1.1 200\r\n\r\n", {}, "bad status line: \xEF\xBF\xBDHTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(UnixHTTP::parse(c.answer), c.response) << c.answer;
    } else {
      EXPECT_EQ(errorOf([&] { UnixHTTP::parse(c.answer); }), c.error) << c.answer;
    }
  }
}

TEST(UnixHTTPRequest, SendsOneClosingRequestAndReadsToTheEnd) {
  TempFolder temp;
  ScriptedUnixService service(temp / "s.sock");
  std::string big(100'000, 'x');
  service.answer("POST /remote/enabled", "HTTP/1.1 200 OK\r\n\r\n" + big);
  UnixHTTP::Response response = UnixHTTP::request(service.path(), "POST", "/remote/enabled", std::string("{\"on\":true}"), 2);
  EXPECT_EQ(response, (UnixHTTP::Response{200, big}));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head,
            "POST /remote/enabled HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 11");
  EXPECT_EQ(requests[0].body, "{\"on\":true}");

  UnixHTTP::request(service.path(), "GET", "/status", std::nullopt, 2);
  EXPECT_EQ(service.requests()[1].head, "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close");
}

TEST(UnixHTTPRequest, FailuresCarryTheirStepAndReason) {
  TempFolder temp;
  EXPECT_EQ(errorOf([&] { UnixHTTP::request(temp / "none.sock", "GET", "/status", std::nullopt, 1); }),
            "connect: No such file or directory");
  EXPECT_EQ(errorOf([&] { UnixHTTP::request("/" + std::string(103, 'a'), "GET", "/", std::nullopt, 1); }),
            "socket path too long");
  ScriptedUnixService service(temp / "s.sock");
  service.hang("GET /status");
  // A short bound on each read: the service reads the request and never answers.
  EXPECT_EQ(errorOf([&] { UnixHTTP::request(service.path(), "GET", "/status", std::nullopt, 0.2); }),
            "read: Resource temporarily unavailable");
  service.answer("GET /status", "HTTP/2 200\r\n\r\n{}");
  EXPECT_EQ(errorOf([&] { UnixHTTP::request(service.path(), "GET", "/status", std::nullopt, 1); }),
            "bad status line: HTTP/2 200");
}

}  // namespace
}  // namespace kelo
