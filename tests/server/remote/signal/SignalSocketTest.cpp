#include "server/remote/signal/RemoteSignal.h"

#include "base/async/Completion.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "server/accounts/RemoteControl.h"
#include "server/remote/RemoteAccess.h"
#include "server/terminal/TerminalStore.h"
#include "support/FakeSignal.h"
#include "support/StopAndWait.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace kelo {
namespace {

const std::string fakeSignal = std::string(KELO_BINARY_DIR) + "/tools/kelo-fake-signal/kelo-fake-signal";

// One test CA for the process: the transport reads the trust store once.
struct Certificates {
  TempFolder folder{"kelo-signal-ca"};
  bool made = false;
  Certificates() {
    std::string at = folder.path;
    std::string script =
        "cd '" + at + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=kelo-test-ca -keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "-keyout server.key -out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out server.pem";
    made = std::system((script + " >/dev/null 2>&1").c_str()) == 0;
    if (made) ::setenv("SSL_CERT_FILE", (at + "/ca.pem").c_str(), 1);
  }
  static Certificates& shared() {
    static Certificates certificates;
    return certificates;
  }
};

struct SignalSocketTest : ::testing::Test {
  void SetUp() override {
    if (!Certificates::shared().made) GTEST_SKIP() << "openssl could not make a test certificate";
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
      changed.notify_all();
    });
  }
  void TearDown() override {
    if (signal) signal->stop();
    Log::setSink(nullptr);
  }
  std::vector<std::string> tls() {
    std::string at = Certificates::shared().folder.path;
    return {"--cert", at + "/server.pem", "--key", at + "/server.key"};
  }
  void startSignal(const std::string& url) {
    signal = std::make_shared<RemoteSignal>(key, std::get<RemoteSignal::Base>(RemoteSignal::parseBase(url)));
    signal->onChange = [this] {
      std::lock_guard guard(lock);
      changed.notify_all();
    };
    signal->start();
  }
  bool waitRegistered() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return signal->registered(); });
  }
  bool waitForLog(const std::string& part) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] {
      for (auto& line : lines)
        if (line.find(part) != std::string::npos) return true;
      return false;
    });
  }

  std::string key = crypto::generateP256Key();
  std::shared_ptr<RemoteSignal> signal;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

TEST_F(SignalSocketTest, RegistersOverTlsPublishesTheLinkAndRelaysOffers) {
  auto args = tls();
  FakeSignal server(fakeSignal, args);
  auto listening = server.next("listening");
  ASSERT_TRUE(listening);
  std::string port = std::to_string((*listening)["port"].get<int>());
  startSignal("wss://127.0.0.1:" + port + "/");

  auto connected = server.next("connected");
  ASSERT_TRUE(connected) << ::testing::PrintToString(lines);
  EXPECT_EQ((*connected)["path"], "/v1/mac/" + signal->room());
  auto hello = server.next("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["ok"], true) << hello->dump();
  ASSERT_TRUE(waitRegistered());
  EXPECT_TRUE(waitForLog("remote: signal: registered (127.0.0.1)"));

  signal->setLink(Json{{"id", "L1"}, {"addresses", {"10.0.0.2"}}});
  auto link = server.next("received");
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["text"], R"({"addresses":["10.0.0.2"],"id":"L1","type":"link"})");

  std::string id(32, 'b');
  server.send(R"({"type":"rtc","id":")" + id + R"(","offer":{"sdp":"v=0"},"from":"198.51.100.7"})");
  auto reply = server.next("received");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["json"], Json({{"id", id}, {"message", "kk Link's WebRTC is not running"}, {"status", 404},
                                    {"type", "rtc-error"}}));
}

TEST_F(SignalSocketTest, TheServerCertificateMustNameTheHost) {
  auto args = tls();
  FakeSignal server(fakeSignal, args);
  auto listening = server.next("listening");
  ASSERT_TRUE(listening);
  // The certificate names 127.0.0.1 only.
  startSignal("wss://localhost:" + std::to_string((*listening)["port"].get<int>()));
  ASSERT_TRUE(waitForLog("remote: signal: disconnected from localhost (")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(waitForLog("certificate verify failed")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(signal->registered());
}

TEST_F(SignalSocketTest, AServerCloseBeforeReadyIsLoggedWithItsCode) {
  FakeSignal server(fakeSignal, {"--plain", "--close-before-ready", "4009"});
  auto listening = server.next("listening");
  ASSERT_TRUE(listening);
  startSignal("ws://127.0.0.1:" + std::to_string((*listening)["port"].get<int>()));
  ASSERT_TRUE(waitForLog(", closed 4009); again in 1 s")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(signal->registered());
}

TEST_F(SignalSocketTest, AStopDuringALongWriteStillSendsTheCloseAndSaysWhenItIsOver) {
  FakeSignal server(fakeSignal, {"--plain"});
  auto listening = server.next("listening");
  ASSERT_TRUE(listening);
  startSignal("ws://127.0.0.1:" + std::to_string((*listening)["port"].get<int>()));
  ASSERT_TRUE(waitRegistered());
  // Megabytes of link status are still on their way when the close is asked for.
  signal->setLink(Json{{"id", "L1"}, {"padding", std::string(8 << 20, 'x')}});
  DoneSignal closed;
  signal->stop([&] { closed.set(); });
  auto seen = server.next("closed");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["code"], 1001) << seen->dump();
  EXPECT_TRUE(closed.waitFor(10));
}

TEST_F(SignalSocketTest, TheCoordinatorRunsTheClientExactlyWhileTheListenerRuns) {
  FakeSignal server(fakeSignal, {"--plain"});
  auto listening = server.next("listening");
  ASSERT_TRUE(listening);
  TempFolder home{"kelo-remote"};
  ManualClock clock;
  RemoteControl control{clock};
  auto terminals = TerminalStore::make(clock);
  Environment environment{{"KELO_PORTMAP", "off"},
                          {"KELO_SIGNAL_URL", " ws://127.0.0.1:" + std::to_string((*listening)["port"].get<int>()) + " "}};
  auto access = std::make_shared<RemoteAccess>(home.path.string(), clock, control, environment);
  access->setTerminals(*terminals);
  LinkOptions options;
  options.port = 0;
  options.rtc = false;
  options.bindAddresses = {"127.0.0.1"};
  access->setLinkOptions(options);
  access->start();
  EXPECT_EQ(access->json()["signal"], Json({{"connected", false}}));
  EXPECT_FALSE(access->json()["pairing"].contains("webUrl"));

  access->devices()->startPairing();
  ASSERT_TRUE(server.next("connected"));
  auto hello = server.next("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["ok"], true);
  ASSERT_TRUE(waitForLog("remote: signal: registered (127.0.0.1)"));
  EXPECT_EQ(access->json()["signal"], Json({{"connected", true}}));
  // The listener's status reaches the server without its port.
  std::optional<Json> link;
  while (auto received = server.next("received")) {
    if ((*received)["json"].value("type", "") == "link") {
      link = (*received)["json"];
      break;
    }
  }
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->contains("port"));
  EXPECT_TRUE(link->contains("id"));

  access->devices()->stopPairing();
  auto closed = server.next("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1001);
  EXPECT_EQ(access->json()["signal"], Json({{"connected", false}}));
  EXPECT_TRUE(testing::stopAndWait(*access));
}

TEST(RemoteSignalSetting, ARefusedUrlIsLoggedAndMakesNoClient) {
  std::vector<std::string> lines;
  Log::setSink([&](std::string_view line) { lines.emplace_back(line); });
  TempFolder home{"kelo-remote"};
  ManualClock clock;
  RemoteControl control{clock};
  RemoteAccess access(home.path.string(), clock, control, {{"KELO_SIGNAL_URL", "ws://192.0.2.1/"}});
  Log::setSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"remote: signal: off (ws:// only to a loopback address; use wss://)"});
}

}  // namespace
}  // namespace kelo
