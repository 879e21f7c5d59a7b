#include <gtest/gtest.h>

#include <future>

#include "../LoopbackFixture.h"
#include "../MemoryStream.h"
#include "../SessionHarness.h"
#include "link/core/session/Duplex.h"
#include "link/core/server/Listener.h"

namespace kk_link::test {
namespace {

using rpc::Headers;
using rpc::RpcRequest;

// Answers GET /status with its body size; echoes duplex messages.
class TestHandler : public rpc::RpcHandler {
 public:
  asio::awaitable<void> handle(session::Session, RpcRequest req, std::string body,
                               std::unique_ptr<rpc::RpcResponder> responder) override {
    lastBody = body;
    lastRequest = req;
    if (req.path == "/drop") co_return;  // dropping the responder resets the stream
    if (req.duplex) {
      Headers h;
      h["x"] = "1";
      auto d = co_await responder->accept_duplex(h);
      while (auto m = co_await d.receiver.recv()) co_await d.sender.send(*m);
      co_await d.sender.finish();
      co_return;
    }
    std::string answer = "ok " + std::to_string(body.size());
    Headers h;
    h["content-type"] = "text/plain";
    co_await responder->respond(200, h, answer);
  }
  std::string lastBody;
  RpcRequest lastRequest;
};

rpc::DuplexMessage text_hi() { return {rpc::DuplexMessage::Text{"hi"}}; }
rpc::DuplexMessage close_1000() { return {rpc::DuplexMessage::Close{1000, ""}}; }

struct Calls : ::testing::Test {
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  Harness h{std::make_shared<FixedAuth>(server::AuthAccept{}), handler, true, 1000};
  session::Session client, server;  // the server's copy keeps its call acceptor serving
  void SetUp() override { std::tie(client, server) = h.connect(); }
  // Sessions end with their test, so no session task is left running at exit.
  void TearDown() override {
    client.inner()->close_now(session::CloseCode::normal, "test over");
    run(client.wait_closed());
    if (server.inner()) run(server.wait_closed());
  }

  std::pair<uint16_t, std::string> call(RpcRequest req, std::string body = "") {
    return run([&]() -> asio::awaitable<std::pair<uint16_t, std::string>> {
      auto r = co_await rpc::request(client, req, body);
      std::string b = co_await r.body.read_all(1 << 20);
      co_return std::pair<uint16_t, std::string>{r.status, b};
    }());
  }
  // Sends a raw head object on a new stream and reads the answer.
  std::pair<uint16_t, std::string> raw(const kelo::Json& head) {
    return run([&]() -> asio::awaitable<std::pair<uint16_t, std::string>> {
      auto s = co_await client.conn()->open_bi();
      co_await framing::write_frame(*s.send, head, 65'536);
      co_await s.send->finish();
      auto [status, headers] = co_await rpc::read_response_head(*s.recv);
      rpc::RpcBody body(std::move(s.recv));
      std::string b = co_await body.read_all(1 << 20);
      co_return std::pair<uint16_t, std::string>{status, b};
    }());
  }
};

TEST_F(Calls, StatusRouteAnswersWithBody) {
  auto [status, body] = call({"GET", "/status", {}, false});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "ok 0");
}

TEST_F(Calls, BodyOfExactlyTheMaximumIsTakenOneMoreIs413) {
  EXPECT_EQ(call({"POST", "/x", {}, false}, std::string(1000, 'a')), (std::pair<uint16_t, std::string>{200, "ok 1000"}));
  EXPECT_EQ(call({"POST", "/x", {}, false}, std::string(1001, 'a')),
            (std::pair<uint16_t, std::string>{413, R"({"error":"request body too large"})"}));
}

TEST_F(Calls, BlockedPathsAreRefusedByExactPath) {
  EXPECT_EQ(call({"GET", "/stream?x=1", {}, false}).first, 404);
  EXPECT_EQ(call({"GET", "/stream?x=1", {}, false}).second, R"({"error":"not available over RPC"})");
  EXPECT_EQ(call({"GET", "/streams", {}, false}).first, 200);
  EXPECT_EQ(call({"GET", "/Stream", {}, false}).first, 200);
}

TEST_F(Calls, BadHeadsAreAnswered400WithTheProtocolText) {
  EXPECT_EQ(raw(kelo::Json::parse(R"({"p":"/x"})")),
            (std::pair<uint16_t, std::string>{400, R"({"error":"protocol error: request without m"})"}));
  EXPECT_EQ(raw(kelo::Json::parse(R"({"m":"GET","p":5})")),
            (std::pair<uint16_t, std::string>{400, R"({"error":"protocol error: request without p"})"}));
  EXPECT_EQ(raw(kelo::Json::parse(R"({"m":"GET","p":"/stream","duplex":true})")).first, 404);
}

TEST_F(Calls, DroppedResponderFailsTheClientRead) {
  EXPECT_THROW(call({"GET", "/drop", {}, false}), error::LinkError);
}

TEST_F(Calls, StreamsAreNotServedOnceTheServerSessionIsDropped) {
  server = session::Session();
  EXPECT_THROW(call({"GET", "/status", {}, false}), error::LinkError);
}

TEST_F(Calls, PlainCallNeverCarriesDuplex) {
  call({"GET", "/x", {{"a", "b"}}, true});
  EXPECT_FALSE(handler->lastRequest.duplex);
  EXPECT_EQ(handler->lastRequest.headers, (Headers{{"a", "b"}}));
}

TEST_F(Calls, DuplexEchoesMessagesUntilFinished) {
  auto got = run([&]() -> asio::awaitable<std::vector<rpc::DuplexMessage>> {
    // Named first: GCC 12 may destroy temporaries inside a co_await expression twice.
    RpcRequest req{"GET", "/term", {}, false};
    auto r = co_await rpc::request_duplex(client, req);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.headers, (Headers{{"x", "1"}}));
    auto& d = *r.duplex;
    rpc::DuplexMessage hi = text_hi(), close = close_1000();
    co_await d.sender.send(hi);
    co_await d.sender.send(close);
    co_await d.sender.finish();
    std::vector<rpc::DuplexMessage> out;
    while (auto m = co_await d.receiver.recv()) out.push_back(*m);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<rpc::DuplexMessage>{text_hi(), close_1000()}));
}

// Streams a first piece on /wait and then waits until the client went away from the answer.
class WaitingHandler : public rpc::RpcHandler {
 public:
  asio::awaitable<void> handle(session::Session, RpcRequest, std::string,
                               std::unique_ptr<rpc::RpcResponder> responder) override {
    Headers none;
    std::string first = "first";
    co_await responder->head(200, none);
    co_await responder->write(first);
    co_await responder->stopped();
    sawStop.set_value();
  }
  std::promise<void> sawStop;
};

// Calls between real QUIC endpoints on 127.0.0.1.
struct CallsOverQuic : Loopback {
  std::shared_ptr<WaitingHandler> handler = std::make_shared<WaitingHandler>();
  std::optional<server::Listener> listener;
  session::Session client_, server_;
  void SetUp() override {
    Loopback::SetUp();
    auto o = server::ServerOptions::make({server->id(), "Mac", "macOS"}, std::make_shared<FixedAuth>(server::AuthAccept{}));
    o.rpcHandler = handler;
    o.maxRequestBody = 1000;
    listener.emplace(server::listen(server, std::move(o)));
    client_ = run(client::dial(client, serverAddr(), test_hello(), {}));
    auto s = run(listener->next());
    ASSERT_TRUE(s);
    server_ = *s;  // held, so its calls are served
  }
  void TearDown() override {
    if (client_.inner()) {
      client_.inner()->close_now(session::CloseCode::normal, "test over");
      run(client_.wait_closed());
    }
    if (server_.inner()) run(server_.wait_closed());
    Loopback::TearDown();
  }
};

enum class Leave { cancelBody, closeSession };

struct ClientLeaves : CallsOverQuic, ::testing::WithParamInterface<Leave> {};

TEST_P(ClientLeaves, LongRunningResponderSeesStoppedAndEnds) {
  run([&]() -> asio::awaitable<void> {
    RpcRequest req{"GET", "/wait", {}, false};
    std::string none;
    auto r = co_await rpc::request(client_, req, none);
    EXPECT_EQ(r.status, 200);
    auto piece = co_await r.body.chunk();
    EXPECT_EQ(piece, std::optional<std::string>("first"));
    if (GetParam() == Leave::cancelBody) r.body.cancel();
    else client_.inner()->close_now(session::CloseCode::normal, "leaving");
  }());
  // The bound only turns a hang into a failure.
  EXPECT_EQ(handler->sawStop.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(CallsOverQuic, ClientLeaves, ::testing::Values(Leave::cancelBody, Leave::closeSession));

TEST_F(CallsOverQuic, BodyOverTheLimitIsStillAnswered413) {
  // The body never ends, so the server stops reading before it has the whole stream; its
  // answer must get through all the same.
  auto [status, body] = run([&]() -> asio::awaitable<std::pair<uint16_t, std::string>> {
    auto s = co_await client_.conn()->open_bi();
    kelo::Json head = RpcRequest{"POST", "/x", {}, false}.to_json();
    co_await framing::write_frame(*s.send, head, 65'536);
    std::string over(2000, 'a');
    co_await s.send->write_all(over);
    auto [st, headers] = co_await rpc::read_response_head(*s.recv);
    rpc::RpcBody b(std::move(s.recv));
    std::string text = co_await b.read_all(1 << 16);
    co_return std::pair<uint16_t, std::string>{st, text};
  }());
  EXPECT_EQ(status, 413);
  EXPECT_EQ(body, R"({"error":"request body too large"})");
}

TEST(CallsServerSide, ServerSessionsDoNotSendRequests) {
  Harness h(std::make_shared<FixedAuth>(server::AuthAccept{}));
  auto [c, s] = h.connect();
  try {
    run(rpc::request(s, {"GET", "/", {}, false}, ""));
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "only the client sends requests");
  }
  // No handler: the welcome lists no duplex and the client does not try.
  try {
    run(rpc::request_duplex(c, {"GET", "/", {}, false}));
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "the server takes no duplex requests");
  }
}

TEST(RpcHeads, HeadersAreLowerCasedAndTyped) {
  kelo::Json h = kelo::Json::parse(R"({"Content-Type":"a","content-type":"b","N":5,"T":true,"Z":null})");
  EXPECT_EQ(rpc::headers_from(&h), (Headers{{"content-type", "b"}, {"n", "5"}, {"t", "true"}}));
  kelo::Json notObject = 3;
  EXPECT_TRUE(rpc::headers_from(&notObject).empty());
  EXPECT_FALSE(RpcRequest::from_json(kelo::Json::parse(R"({"m":"GET","p":"/","duplex":"true"})")).duplex);
  EXPECT_EQ(RpcRequest({"GET", "/a", {}, true}).to_json().dump(), R"({"duplex":true,"h":{},"m":"GET","p":"/a"})");
}

TEST(RpcHeads, ResponseStatusMustBe100To999) {
  for (const char* head : {R"({"s":99})", R"({"s":1000})", R"({"s":"200"})", R"({"h":{}})"}) {
    MemoryRecv recv(framing::encode(kelo::Json::parse(head), 65'536));
    try {
      run(rpc::read_response_head(recv));
      ADD_FAILURE() << head;
    } catch (const error::LinkError& e) {
      EXPECT_EQ(e.message(), "response without s") << head;
    }
  }
  MemoryRecv ok(framing::encode(kelo::Json::parse(R"({"s":101,"h":{}})"), 65'536));
  EXPECT_EQ(run(rpc::read_response_head(ok)).first, 101);
}

TEST(RpcBodyTest, ReadAllKeepsItsLimit) {
  rpc::RpcBody exact(std::make_unique<MemoryRecv>(std::string(10, 'x'), 3));
  EXPECT_EQ(run(exact.read_all(10)), std::string(10, 'x'));
  rpc::RpcBody over(std::make_unique<MemoryRecv>(std::string(11, 'x'), 3));
  try {
    run(over.read_all(10));
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "response body over 10 bytes");
  }
  EXPECT_TRUE(over.done());
}

// Writes into a string that outlives the half.
class SharedSend : public MemorySend {
 public:
  explicit SharedSend(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  asio::awaitable<void> write_all(std::string_view b) override {
    *out_ += b;
    co_return;
  }

 private:
  std::shared_ptr<std::string> out_;
};

TEST(RpcResponderTest, OrderOfHeadWriteAndFinish) {
  auto written = std::make_shared<std::string>();
  rpc::RpcResponder r(std::make_unique<SharedSend>(written));
  try {
    run(r.write("x"));
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "send the response head first");
  }
  run(r.finish());
  EXPECT_EQ(*written, framing::encode(kelo::Json::parse(R"({"h":{},"s":200})"), 65'536));
  try {
    run(r.finish());
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "response already finished");
  }
  run(r.stopped());  // completes at once once finished
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

TEST(DuplexWire, MessagesEncodeAsTypeLengthPayload) {
  EXPECT_EQ(text_hi().encode(), bytes({1, 0, 0, 0, 2, 0x68, 0x69}));
  EXPECT_EQ(close_1000().encode(), bytes({8, 0, 0, 0, 2, 3, 0xE8}));
  rpc::DuplexMessage empty{rpc::DuplexMessage::Binary{""}};
  EXPECT_EQ(empty.encode(), bytes({2, 0, 0, 0, 0}));
  EXPECT_NO_THROW(rpc::DuplexMessage{rpc::DuplexMessage::Binary{std::string(1'048'576, 'a')}}.encode());
  try {
    rpc::DuplexMessage{rpc::DuplexMessage::Close{1, std::string(1'048'575, 'a')}}.encode();
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "message of 1048577 bytes is over 1048576");
  }
}

TEST(DuplexWire, BadMessagesFailTheReceiver) {
  struct Case {
    std::string wire;
    std::string error;
  };
  for (const Case& c : {Case{bytes({3, 0, 0, 0, 0}), "duplex message of type 3"},
                        Case{bytes({0, 0, 0, 0, 0}), "duplex message of type 0"},
                        Case{bytes({8, 0, 0, 0, 1, 7}), "duplex close without a code"},
                        Case{bytes({1, 0, 0, 0, 1, 0xFF}), "duplex text is not UTF-8"},
                        Case{bytes({2, 0, 0x10, 0, 1}), "duplex message of 1048577 bytes is over 1048576"},
                        Case{bytes({2, 0, 0}), "stream ended early"}}) {
    rpc::DuplexReceiver r(rpc::RpcBody(std::make_unique<MemoryRecv>(c.wire)));
    try {
      run(r.recv());
      ADD_FAILURE() << c.error;
    } catch (const error::LinkError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_FALSE(run(r.recv()));  // later receives give nothing
  }
  rpc::DuplexReceiver clean(rpc::RpcBody(std::make_unique<MemoryRecv>(bytes({2, 0, 0, 0, 1, 9}))));
  rpc::DuplexMessage nine{rpc::DuplexMessage::Binary{"\x09"}};
  EXPECT_EQ(run(clean.recv()), nine);
  EXPECT_FALSE(run(clean.recv()));
}

}  // namespace
}  // namespace kk_link::test
