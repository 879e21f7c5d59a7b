#include "server/host/http/Connection.h"

#include "support/CapturingTransport.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

struct Outcome {
  int status = 0;  // 0: the head was read
  std::string message;
  HTTPRequest request;
  int64_t contentLength = -1;
};

Outcome readHeadOf(const std::string& input, bool idleIsQuiet = false) {
  Connection connection(std::make_shared<CapturingTransport>(input));
  Outcome outcome;
  try {
    std::tie(outcome.request, outcome.contentLength) = connection.readHead(idleIsQuiet);
  } catch (const HTTPError& failure) {
    outcome.status = failure.status;
    outcome.message = failure.message;
  }
  return outcome;
}

struct HeadCase {
  std::string input;
  int status;
  std::string message;
};

class ReadHeadErrors : public testing::TestWithParam<HeadCase> {};

TEST_P(ReadHeadErrors, AnswerTheRequestError) {
  Outcome outcome = readHeadOf(GetParam().input);
  EXPECT_EQ(outcome.status, GetParam().status) << GetParam().input;
  EXPECT_EQ(outcome.message, GetParam().message) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Connection, ReadHeadErrors,
    testing::Values(
        HeadCase{"GET /x\r\n\r\n", 400, "malformed request line"},
        HeadCase{"GET /x HTTP/1.1 extra\r\n\r\n", 400, "malformed request line"},
        HeadCase{"\r\nGET /x HTTP/1.1\r\n\r\n", 400, "malformed request line"},
        HeadCase{"\r\n\r\n", 400, "malformed request line"},
        HeadCase{"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
                 "chunked request bodies are not supported"},
        HeadCase{"GET /x HTTP/1.1\r\nHost: a\r\n", 400, "connection closed before request was complete"},
        HeadCase{"", 400, "connection closed before request was complete"},
        HeadCase{"GET /x HTTP/1.1\r\nX: " + std::string(70'000, 'a'), 431, "request headers too large"}));

TEST(Connection, HeadWithinTheLimitIsReadWhenItsBlankLineComesLate) {
  // Over 65,536 bytes in all, but the blank line arrives within the read that crosses the
  // limit: the check is made only while the blank line is missing.
  std::string head = "GET /x HTTP/1.1\r\nX: " + std::string(65'500, 'a') + "\r\n\r\n";
  EXPECT_EQ(readHeadOf(head).status, 0);
}

TEST(Connection, IdleEndIsQuietOnlyWhenAskedAndNothingCame) {
  Connection connection(std::make_shared<CapturingTransport>(""));
  EXPECT_THROW(connection.readHead(true), Connection::Idle);
  EXPECT_EQ(readHeadOf("GET", true).status, 400);
}

TEST(Connection, ParsesRequestLineHeadersAndTarget) {
  Outcome outcome = readHeadOf(
      "get   /a%20b?x=1&y&x=2&p=a+b%2F  HTTP/1.0\r\n"
      "  Content-LENGTH :  5 \r\n"
      "Transfer-Encoding: IDentity\r\n"
      "no colon here\r\n"
      "X-Twice: one\r\nx-twice: two\r\n\r\nhello");
  ASSERT_EQ(outcome.status, 0) << outcome.message;
  EXPECT_EQ(outcome.request.method, "GET");
  EXPECT_EQ(outcome.request.path, "/a b");
  EXPECT_EQ(outcome.request.query, (std::map<std::string, std::string>{{"x", "2"}, {"y", ""}, {"p", "a+b/"}}));
  EXPECT_EQ(outcome.request.headers.at("content-length"), "5");
  EXPECT_EQ(outcome.request.headers.at("x-twice"), "two");
  EXPECT_EQ(outcome.request.headers.count("no colon here"), 0u);
  EXPECT_EQ(outcome.contentLength, 5);
  EXPECT_TRUE(outcome.request.body.empty());
  EXPECT_TRUE(outcome.request.isLocal());
}

TEST(Connection, ContentLengthIsDigitsOnlyAndOneNumber) {
  struct Case {
    std::string lines;  // the Content-Length field lines of the head
    int64_t length;     // -1: 400 "bad Content-Length"
  } cases[] = {
      {"Content-Length: 5\r\n", 5},
      {"Content-Length: 007\r\n", 7},
      {"Content-Length: 9223372036854775807\r\n", INT64_MAX},
      {"Content-Length:\t 5 \t\r\n", 5},  // white space around the value is not part of it
      {"Content-Length: 5\r\ncontent-length: 5\r\n", 5},
      {"Content-Length: 5, 5\r\n", 5},
      {"Content-Length: +5\r\n", -1},
      {"Content-Length: -5\r\n", -1},
      {"Content-Length: 5\t0\r\n", -1},
      {"Content-Length: 5 0\r\n", -1},
      {"Content-Length: 0x10\r\n", -1},
      {"Content-Length: 1e3\r\n", -1},
      {"Content-Length: 5x\r\n", -1},
      {"Content-Length: 5.0\r\n", -1},
      {"Content-Length: 9223372036854775808\r\n", -1},
      {"Content-Length: \r\n", -1},
      {"Content-Length: 5\r\nContent-Length: 500000\r\n", -1},
      {"Content-Length: 5\r\nContent-Length: +5\r\n", -1},
      {"Content-Length: 5, 6\r\n", -1},
      {"Content-Length: 5,\r\n", -1},
      {"Content-Length: ,5\r\n", -1},
  };
  for (const Case& c : cases) {
    Outcome outcome = readHeadOf("POST /x HTTP/1.1\r\n" + c.lines + "\r\n");
    if (c.length < 0) {
      EXPECT_EQ(outcome.status, 400) << c.lines;
      EXPECT_EQ(outcome.message, "bad Content-Length") << c.lines;
    } else {
      EXPECT_EQ(outcome.status, 0) << c.lines << outcome.message;
      EXPECT_EQ(outcome.contentLength, c.length) << c.lines;
      // Handlers that look at the header see the one number the body was read by.
      EXPECT_EQ(outcome.request.headers.at("content-length"), std::to_string(c.length)) << c.lines;
    }
  }
}

TEST(Connection, InvalidUTF8InTheHeadIsReplaced) {
  Outcome outcome = readHeadOf("GET /x HTTP/1.1\r\nX: a\xff" "b\r\n\r\n");
  EXPECT_EQ(outcome.request.headers.at("x"), "a\xEF\xBF\xBD" "b");
}

struct TargetCase {
  std::string target;
  std::string path;
  std::map<std::string, std::string> query;
};

class RequestTargets : public testing::TestWithParam<TargetCase> {};

TEST_P(RequestTargets, GivePathAndQuery) {
  Outcome outcome = readHeadOf("GET " + GetParam().target + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.request.path, GetParam().path);
  EXPECT_EQ(outcome.request.query, GetParam().query);
}

INSTANTIATE_TEST_SUITE_P(
    Connection, RequestTargets,
    testing::Values(
        TargetCase{"/status?x=1", "/status", {{"x", "1"}}},
        // Without a leading "/" the target joins the dummy host, leaving no path.
        TargetCase{"status", "", {}},
        TargetCase{"?a=b", "", {{"a", "b"}}},
        TargetCase{"/p#frag", "/p", {}},
        TargetCase{"/%7Euser/", "/~user/", {}},
        // Not a valid URL part: the raw target, no query.
        TargetCase{"/a|b?x=1", "/a|b?x=1", {}},
        TargetCase{"/bad%zzescape", "/bad%zzescape", {}},
        TargetCase{"/cut%2", "/cut%2", {}},
        TargetCase{"/%FF", "/%FF", {}}));

TEST(Connection, BodyReadsExactlyTheLengthAndKeepsWhatFollows) {
  Connection connection(std::make_shared<CapturingTransport>("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloNEXT"));
  auto [request, length] = connection.readHead(false);
  EXPECT_EQ(connection.readBody(length, Connection::maxBodyBytes), "hello");
  EXPECT_EQ(connection.pending, "NEXT");
}

TEST(Connection, BodyOfTheLimitIsReadAndOneMoreIsRefusedUnread) {
  std::string body(Connection::maxBodyBytes, 'b');
  auto exact = std::make_shared<CapturingTransport>(body);
  Connection reader(exact);
  EXPECT_EQ(reader.readBody(Connection::maxBodyBytes, Connection::maxBodyBytes).size(), body.size());

  auto over = std::make_shared<CapturingTransport>(body + "b");
  Connection refuser(over);
  try {
    refuser.readBody(Connection::maxBodyBytes + 1, Connection::maxBodyBytes);
    FAIL() << "no 413";
  } catch (const HTTPError& failure) {
    EXPECT_EQ(failure.status, 413);
    EXPECT_EQ(failure.message, "body too large");
  }
  EXPECT_EQ(over->bytesReceived(), 0u);
}

TEST(Connection, ClientWaitingToSendItsBodyIsToldToGoOnOnce) {
  struct Case {
    std::string input;
    std::string written;
  };
  for (const Case& c : {
           Case{"POST /x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
           // The body came with the head: the client did not wait.
           Case{"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", ""},
           Case{"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n", ""},
       }) {
    auto transport = std::make_shared<CapturingTransport>(c.input);
    Connection connection(transport);
    auto [request, length] = connection.readHead(false);
    try {
      connection.readBody(length, Connection::maxBodyBytes);
    } catch (const HTTPError&) {
    }
    EXPECT_EQ(transport->written(), c.written) << c.input;
  }
}

TEST(Connection, BodyCutShortFails) {
  Connection connection(std::make_shared<CapturingTransport>("abc"));
  try {
    connection.readBody(5, Connection::maxBodyBytes);
    FAIL() << "no error";
  } catch (const HTTPError& failure) {
    EXPECT_EQ(failure.status, 400);
    EXPECT_EQ(failure.message, "connection closed before body was complete");
  }
}

TEST(Connection, JsonReplyIsSortedAndSaysConnectionClose) {
  auto transport = std::make_shared<CapturingTransport>();
  Connection connection(transport);
  connection.json(200, Json{{"b", "x/y"}, {"a", 1}});
  EXPECT_EQ(transport->written(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 18\r\n"
            "Connection: close\r\n\r\n{\"a\":1,\"b\":\"x\\/y\"}");
  EXPECT_FALSE(connection.reusable);
}

TEST(Connection, ReplyWritesHeadAndBodyInOneSendAndIsReusableOnlyWhenAllWentOut) {
  for (bool persistent : {false, true}) {
    auto transport = std::make_shared<CapturingTransport>();
    Connection connection(transport);
    connection.persistent = persistent;
    EXPECT_TRUE(connection.reply(200, {{"Content-Length", "4"}}, "body"));
    EXPECT_EQ(transport->written(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: ") +
                                        (persistent ? "keep-alive" : "close") + "\r\n\r\nbody");
    EXPECT_EQ(transport->sendCalls(), 1u);
    EXPECT_EQ(connection.reusable, persistent);

    auto gone = std::make_shared<CapturingTransport>();
    gone->hangUp();
    Connection late(gone);
    late.persistent = persistent;
    EXPECT_FALSE(late.reply(200, {}, "body"));
    EXPECT_FALSE(late.reusable);
  }
}

TEST(Connection, ErrorReplyMergesExtraAndTheMessageWins) {
  auto transport = std::make_shared<CapturingTransport>();
  Connection connection(transport);
  connection.error(HTTPError(418, "m", Json{{"error", "e"}, {"code", "c"}}));
  EXPECT_EQ(transport->written().substr(0, transport->written().find("\r\n")), "HTTP/1.1 418 Status");
  EXPECT_EQ(transport->body(), R"({"code":"c","error":"m"})");
}

TEST(Connection, WriteHeadKeepsHeaderOrderInOneSend) {
  auto transport = std::make_shared<CapturingTransport>();
  Connection connection(transport);
  EXPECT_TRUE(connection.writeHead(431, {{"B", "2"}, {"A", "1"}}, true));
  EXPECT_EQ(transport->written(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nB: 2\r\nA: 1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(transport->sendCalls(), 1u);
}

TEST(Connection, FailedWriteIsSilent) {
  auto transport = std::make_shared<CapturingTransport>();
  transport->hangUp();
  Connection connection(transport);
  EXPECT_FALSE(connection.writeHead(200, {}, false));
  connection.json(200, Json::object());
  EXPECT_EQ(transport->written(), "");
}

TEST(Connection, PeerClosedAsksTheHookThenTheTransport) {
  auto transport = std::make_shared<CapturingTransport>();
  Connection connection(transport);
  EXPECT_FALSE(connection.peerClosed());

  int calls = 0;
  bool goOn = true;
  connection.betweenParts = [&](Connection&) { ++calls; return goOn; };
  EXPECT_FALSE(connection.peerClosed());
  goOn = false;
  EXPECT_TRUE(connection.peerClosed());
  // Once the server ended the stream it stays ended without asking the hook again.
  goOn = true;
  EXPECT_TRUE(connection.peerClosed());
  EXPECT_EQ(calls, 2);

  Connection other(std::make_shared<CapturingTransport>());
  other.transport().close();
  EXPECT_TRUE(other.peerClosed());
}

TEST(Connection, DestructionClosesTheTransport) {
  auto transport = std::make_shared<CapturingTransport>();
  { Connection connection(transport); }
  EXPECT_TRUE(transport->hungUp());
}

TEST(HTTPRequest, IntegerItems) {
  HTTPRequest request;
  request.query = {{"empty", ""}, {"neg", "-2"}, {"plus", "+7"}, {"bad", "abc"}, {"space", " 1"}};
  EXPECT_EQ(request.integer("missing"), std::nullopt);
  EXPECT_EQ(request.integer("empty"), std::nullopt);
  EXPECT_EQ(request.integer("neg"), -2);
  EXPECT_EQ(request.integer("plus"), 7);
  for (const char* name : {"bad", "space"}) {
    try {
      request.integer(name);
      FAIL() << name;
    } catch (const HTTPError& failure) {
      EXPECT_EQ(failure.status, 400);
      EXPECT_EQ(failure.message, std::string(name) + " must be an integer");
    }
  }
}

TEST(HTTPRequest, DecimalsCoverTheSigned64BitRange) {
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimal("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseDecimal("+"), std::nullopt);
  EXPECT_EQ(parseDecimal("-0"), 0);
}

TEST(Connection, ReasonPhrases) {
  EXPECT_STREQ(Connection::reason(200), "OK");
  EXPECT_STREQ(Connection::reason(405), "Method Not Allowed");
  EXPECT_STREQ(Connection::reason(503), "Service Unavailable");
  EXPECT_STREQ(Connection::reason(418), "Status");
}

}  // namespace
}  // namespace kelo
