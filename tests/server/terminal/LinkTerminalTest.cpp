#include "server/terminal/LinkTerminal.h"

#include "server/remote/calls/DuplexWire.h"
#include "server/remote/calls/MemoryDuplex.h"
#include "server/remote/RemoteAccess.h"
#include "server/remote/calls/StreamCall.h"
#include "server/terminal/RecordingSink.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

namespace kelo {
namespace {

using test::RecordingSink;
using test::waitFor;
using ordered_json = nlohmann::ordered_json;

RemoteDevice pixel() {
  RemoteDevice device;
  device.id = "dev-1";
  device.name = "Pixel";
  return device;
}

// One call of the routes on its own thread, as the link gives every terminal call.
struct Call {
  Call(TerminalStore& store, RpcRequest request, std::string body = {})
      : responder(request.duplex), thread([this, &store, request, body] {
          LinkTerminal::serve(request, body, responder, pixel(), store);
        }) {}
  ~Call() {
    if (auto device = responder.device()) device->finish();
    thread.join();
  }
  // The next message from the service; nothing at the end or after 10 s.
  std::optional<DuplexMessage> next() {
    responder.answer();
    auto device = responder.device();
    return device ? device->recvWithin(10) : std::nullopt;
  }
  // Reads to the end of what the service sends: true when it ended its side, false when it
  // went quiet for 10 s with its side still open.
  bool drainedToTheEnd() {
    while (next()) {
    }
    auto device = responder.device();
    return device && device->peerFinished();
  }
  // The next text message, skipping output.
  ordered_json nextText() {
    while (auto message = next()) {
      if (auto* text = std::get_if<DuplexMessage::Text>(&message->value)) return ordered_json::parse(text->text);
    }
    return nullptr;
  }
  // Output bytes until `text` was seen.
  bool outputUntil(const std::string& text) {
    std::string seen;
    while (seen.find(text) == std::string::npos) {
      auto message = next();
      if (!message) return false;
      if (auto* binary = std::get_if<DuplexMessage::Binary>(&message->value)) seen += binary->bytes;
    }
    return true;
  }
  void send(DuplexMessage message) {
    responder.answer();
    responder.device()->send(message);
  }

  MemoryResponder responder;
  std::thread thread;
};

class LinkTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access = std::make_shared<RemoteAccess>();
    RemoteAccess::setCurrent(access);
    store->setOnChange([seen = seen] {
      std::lock_guard lock(seen->mutex);
      seen->changed.notify_all();
    });
  }
  bool waitForGone(const std::string& id) {
    return waitFor(seen->mutex, seen->changed, [&] { return !store->session(id); });
  }
  void TearDown() override {
    store->endAll(TerminalEnd::killed());
    EXPECT_TRUE(waitFor(seen->mutex, seen->changed, [&] { return store->all().empty(); }));
    RemoteAccess::setCurrent(nullptr);
  }
  MemoryResponder::Answer answer(const std::string& method, const std::string& path, const std::string& body = {},
                                 bool duplex = false) {
    MemoryResponder responder(duplex);
    LinkTerminal::serve({method, path, duplex}, body, responder, pixel(), *store);
    return responder.answer();
  }
  std::shared_ptr<TerminalSession> openScript(const std::string& script) {
    return store->open(80, 24, std::nullopt, TerminalSession::Device{"dev-1", "Pixel"},
                       std::vector<std::string>{"/bin/sh", "-c", script});
  }

  // Shared with the store's callback, which may run after the test let go of the store.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<RemoteAccess> access;
  std::shared_ptr<TerminalStore> store = TerminalStore::make();
};

TEST_F(LinkTerminalTest, ErrorAnswers) {
  auto running = openScript("exec cat");
  auto ended = openScript("exit 0");
  std::string endedId = ended->id();
  ASSERT_TRUE(waitForGone(endedId));
  struct Case {
    std::string method, path, body;
    bool duplex;
    uint16_t status;
    std::string answer;
  } cases[] = {
      {"GET", "/term", "", false, 400, R"({"error":"GET /term is a duplex request"})"},
      {"POST", "/term/kill", "", false, 400, R"({"error":"id is required"})"},
      {"POST", "/term/kill", "[]", false, 400, R"({"error":"id is required"})"},
      {"POST", "/term/kill", R"({"id":5})", false, 400, R"({"error":"id is required"})"},
      {"POST", "/term/kill", R"({"id":"nope"})", false, 404, R"({"error":"no such terminal"})"},
      {"GET", "/term?session=" + endedId, "", true, 404, R"({"error":"no such terminal","code":"gone"})"},
      {"GET", "/term?session=nope&cols=5", "", true, 404, R"({"error":"no such terminal","code":"gone"})"},
      {"PUT", "/term", "", false, 404, R"({"error":"no such endpoint /term"})"},
      {"GET", "/term/other?x=1", "", false, 404, R"({"error":"no such endpoint /term/other"})"},
      {"POST", "/term/sessions", "", false, 404, R"({"error":"no such endpoint /term/sessions"})"},
  };
  for (const auto& c : cases) {
    auto reply = answer(c.method, c.path, c.body, c.duplex);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(reply.headers, (RpcResponder::Headers{{"content-type", "application/json"}}));
  }
  EXPECT_FALSE(running->ended());
}

TEST_F(LinkTerminalTest, EveryPathIsOffWhileTerminalsAreOff) {
  struct Setting {
    bool present, enabled, terminal;
  } settings[] = {{false, true, true}, {true, false, true}, {true, true, false}};
  for (auto setting : settings) {
    access->settings.enabled = setting.enabled;
    access->settings.terminal = setting.terminal;
    RemoteAccess::setCurrent(setting.present ? access : nullptr);
    for (std::string path : {"/term", "/term/sessions", "/term/kill", "/term/unknown"}) {
      auto reply = answer("GET", path, "", path == "/term");
      EXPECT_EQ(reply.status, 403) << path;
      EXPECT_EQ(reply.body, R"({"error":"terminals are turned off on this computer","code":"terminal-off"})");
    }
  }
}

TEST_F(LinkTerminalTest, SessionsListOldestFirstInAnyCaseOfMethod) {
  auto first = openScript("exec cat");
  auto second = openScript("exec cat");
  auto reply = answer("get", "/term/sessions");
  EXPECT_EQ(reply.status, 200);
  auto body = ordered_json::parse(reply.body);
  EXPECT_EQ(body.begin().key(), "ok");
  EXPECT_EQ(body["max"], 16);
  ASSERT_EQ(body["sessions"].size(), 2u);
  EXPECT_EQ(body["sessions"][0]["id"], first->id());
  EXPECT_EQ(body["sessions"][1]["id"], second->id());
  EXPECT_EQ(body["sessions"][0]["device"]["name"], "Pixel");
}

TEST_F(LinkTerminalTest, NewSessionIsALoginShellAttachedWithoutReplay) {
  Call call(*store, {"GET", "/term?cols=100&rows=30", true});
  auto answer = call.responder.answer();
  ASSERT_EQ(answer.status, 101);
  std::string id = answer.headers["x-term-session"];
  ASSERT_EQ(id.size(), 16u);
  auto attached = call.nextText();
  EXPECT_EQ(attached.dump(), R"({"t":"attached","session":")" + id + R"(","offset":0,"reset":false,"cols":100,"rows":30})");
  auto session = store->session(id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->json()["device"]["id"], "dev-1");
  // The login shell's own start-up may take its time: the session ends on request here.
  session->end(TerminalEnd::killed());
  EXPECT_EQ(call.nextText().dump(), R"({"t":"detached","reason":"killed"})");
}

TEST_F(LinkTerminalTest, ChannelEndsWithTheShellsExitCode) {
  auto session = openScript("read code; exit $code");
  Call call(*store, {"GET", "/term?since=0&session=" + session->id(), true});
  EXPECT_EQ(call.nextText()["t"], "attached");
  call.send(DuplexMessage::binary("3\n"));
  EXPECT_EQ(call.nextText().dump(), R"({"t":"exit","reason":"exit","code":3})");
  EXPECT_FALSE(call.next());
  EXPECT_TRUE(call.drainedToTheEnd()) << "the service finishes its side after the end message";
}

TEST_F(LinkTerminalTest, ADeviceThatEndsItsSideDetachesAndGetsTheEndOfTheServicesSide) {
  auto session = openScript("exec cat");
  Call call(*store, {"GET", "/term?since=0&session=" + session->id(), true});
  EXPECT_EQ(call.nextText()["t"], "attached");
  call.responder.device()->finish();
  EXPECT_TRUE(call.drainedToTheEnd()) << "the device's read must end, not wait for the shell";
  // The end comes after the detach: a device that attaches again at once finds no viewer.
  EXPECT_EQ(session->json()["attached"], false);
  EXPECT_FALSE(session->ended());
  EXPECT_EQ(store->session(session->id()), session);
}

TEST_F(LinkTerminalTest, OpenQuerySizes) {
  struct Case {
    std::string query;
    uint16_t cols, rows;
  } cases[] = {{"", 80, 24}, {"cols=1&rows=0", 2, 2}, {"cols=70000&rows=30", 65535, 30}, {"cols=abc", 80, 24},
               {"cols=%2B90&rows=-3", 90, 2}};
  for (const auto& c : cases) {
    Call call(*store, {"GET", "/term?" + c.query, true});
    auto attached = call.nextText();
    EXPECT_EQ(attached["cols"], c.cols) << c.query;
    EXPECT_EQ(attached["rows"], c.rows) << c.query;
  }
}

TEST_F(LinkTerminalTest, AttachResizesOnlyWhenBothSizesAreGiven) {
  struct Case {
    std::string query;
    uint16_t cols, rows;
  } cases[] = {{"&cols=100", 80, 24}, {"&cols=100&rows=40", 100, 40}, {"&cols=abc&rows=30", 80, 30}};
  for (const auto& c : cases) {
    auto session = openScript("exec cat");
    Call call(*store, {"GET", "/term?session=" + session->id() + c.query, true});
    auto attached = call.nextText();
    EXPECT_EQ(attached["cols"], c.cols) << c.query;
    EXPECT_EQ(attached["rows"], c.rows) << c.query;
    EXPECT_EQ(attached["reset"], true) << "no since: the whole ring with reset";
  }
}

TEST_F(LinkTerminalTest, ReplayArrivesIn64KiBPieces) {
  auto session = openScript("stty -opost -echo; head -c 150000 /dev/zero | tr '\\0' x; exec cat");
  auto watcher = std::make_shared<RecordingSink>();
  ASSERT_TRUE(session->attach(watcher, 0));
  // What the shell wrote before the attach comes as the attach's replay, the rest as output.
  ASSERT_TRUE(waitFor(watcher->mutex, watcher->changed, [&] {
    return !watcher->attachedRecords.empty() &&
           watcher->attachedRecords.front().replay.size() + watcher->output.size() == 150'000;
  }));
  Call call(*store, {"GET", "/term?since=0&session=" + session->id(), true});
  auto attached = call.nextText();
  EXPECT_EQ(watcher->endings, std::vector<TerminalEnd>{TerminalEnd::replaced()});
  EXPECT_EQ(attached["offset"], 0);
  EXPECT_EQ(attached["reset"], false);
  std::vector<size_t> pieces;
  for (int i = 0; i < 3; ++i) {
    auto message = call.next();
    ASSERT_TRUE(message && std::holds_alternative<DuplexMessage::Binary>(message->value));
    pieces.push_back(std::get<DuplexMessage::Binary>(message->value).bytes.size());
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{65'536, 65'536, 18'928}));
}

TEST_F(LinkTerminalTest, SecondChannelReplacesTheFirstAndKillEndsTheSecond) {
  auto session = openScript("exec cat");
  Call first(*store, {"GET", "/term?session=" + session->id(), true});
  EXPECT_EQ(first.nextText()["t"], "attached");
  Call second(*store, {"GET", "/term?session=" + session->id() + "&since=0", true});
  EXPECT_EQ(second.nextText()["reset"], false);
  EXPECT_EQ(first.nextText().dump(), R"({"t":"detached","reason":"replaced"})");
  EXPECT_TRUE(first.drainedToTheEnd());

  auto reply = answer("POST", "/term/kill", R"({"id":")" + session->id() + R"("})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(second.nextText().dump(), R"({"t":"detached","reason":"killed"})");
  EXPECT_TRUE(second.drainedToTheEnd());
}

TEST_F(LinkTerminalTest, ResizeMessagesAreClampedAndOddOnesIgnored) {
  auto session = openScript("stty -opost -echo; while read line; do stty size; done");
  Call call(*store, {"GET", "/term?session=" + session->id() + "&since=0", true});
  EXPECT_EQ(call.nextText()["t"], "attached");
  struct Case {
    std::string message, size;
  } cases[] = {
      {R"({"t":"resize","cols":100.5,"rows":30})", "24 80\n"}, {R"({"t":"resize","cols":-5,"rows":30})", "30 2\n"},
      {R"({"t":"resize","cols":120})", "30 2\n"},              {R"({"t":"size","cols":9,"rows":9})", "30 2\n"},
      {R"(not json)", "30 2\n"},                               {R"({"t":"resize","cols":70000,"rows":40})", "40 65535\n"},
      {R"({"t":"resize","cols":100,"rows":40})", "40 100\n"},
  };
  for (const auto& c : cases) {
    call.send(DuplexMessage::text(c.message));
    call.send(DuplexMessage::binary(""));
    call.send(DuplexMessage::binary("\n"));
    EXPECT_TRUE(call.outputUntil(c.size)) << c.message;
  }
}

TEST_F(LinkTerminalTest, SeventeenthTerminalIsTooMany) {
  for (int i = 0; i < 16; ++i) openScript("exec cat");
  auto reply = answer("GET", "/term", "", true);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, R"({"error":"16 terminals are open on this computer","code":"too-many"})");
}

TEST_F(LinkTerminalTest, AnOversizedMessageEndsTheChannelNotTheSession) {
  auto session = openScript("exec cat");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto service = std::make_shared<StreamCall::Socket>(pair[0]);
  auto device = std::make_shared<StreamCall::Socket>(pair[1]);
  std::thread server([&, service] {
    StreamCall::serve(service, [&](const RpcRequest& request, const std::string& body, RpcResponder& responder) {
      LinkTerminal::serve(request, body, responder, pixel(), *store);
    });
  });
  service.reset();
  auto reply = StreamCall::call(device, {"GET", "/term?since=0&session=" + session->id(), true}, "");
  ASSERT_EQ(reply.status, 101);
  EXPECT_EQ(reply.headers["x-term-session"], session->id());
  auto attached = reply.duplex->recv();
  ASSERT_TRUE(attached);
  reply.duplex->send(DuplexMessage::binary("still here\n"));
  std::string output;
  while (output.find("still here") == std::string::npos) {
    auto message = reply.duplex->recv();
    ASSERT_TRUE(message);
    if (auto* binary = std::get_if<DuplexMessage::Binary>(&message->value)) output += binary->bytes;
  }
  // Announces one byte over the limit.
  std::string header = DuplexWire::encode(DuplexMessage::binary("")).substr(0, 1) + std::string("\x00\x10\x00\x01", 4);
  ASSERT_EQ(::send(device->fd(), header.data(), header.size(), MSG_NOSIGNAL), 5);
  while (reply.duplex->recv()) {
  }
  server.join();
  EXPECT_FALSE(session->ended());
  EXPECT_EQ(store->session(session->id()), session);
}

TEST(LinkTerminalParsing, OpenQuery) {
  struct Case {
    std::map<std::string, std::string> query;
    uint16_t cols, rows;
    bool sized;
    std::optional<uint64_t> since;
  } cases[] = {
      {{}, 80, 24, false, std::nullopt},
      {{{"cols", "1"}, {"rows", ""}}, 1, 24, true, std::nullopt},
      {{{"cols", "-9"}, {"rows", "99999999999999999999"}, {"since", "18446744073709551615"}}, 0, 24, true,
       18'446'744'073'709'551'615u},
      {{{"since", "-1"}}, 80, 24, false, std::nullopt},
      {{{"since", "+7"}}, 80, 24, false, 7},
      {{{"since", "1e3"}}, 80, 24, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = LinkTerminal::parseOpenQuery(c.query);
    EXPECT_EQ(parsed.cols, c.cols);
    EXPECT_EQ(parsed.rows, c.rows);
    EXPECT_EQ(parsed.sized, c.sized);
    EXPECT_EQ(parsed.since, c.since);
  }
}

}  // namespace
}  // namespace kelo
