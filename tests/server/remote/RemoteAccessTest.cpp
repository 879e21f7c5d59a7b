#include "server/remote/RemoteAccess.h"

#include "base/Log.h"
#include "base/system/PrivateFile.h"
#include "kit/LinkAdapters.h"
#include "link/facade/KeloLink.h"
#include "server/host/routes/Router.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/remote/LinkServer.h"
#include "server/terminal/TerminalStore.h"
#include "support/StopAndWait.h"
#include "support/TempFolder.h"
#include "support/WatchedLog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace kelo {
namespace {

// The query items of a URL, in order, percent-decoded.
std::vector<std::pair<std::string, std::string>> items(const std::string& url, char start) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view text) {
    std::string value;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() + 0) {
        value += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        value += text[i];
      }
    }
    return value;
  };
  std::string query = url.substr(url.find(start) + 1);
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(at, end - at);
    size_t eq = item.find('=');
    out.emplace_back(item.substr(0, eq), decode(item.substr(eq + 1)));
    at = end + 1;
  }
  return out;
}

std::string stripped(std::string base64) {
  std::string out;
  for (char c : base64)
    if (c != '=') out += c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

struct RemoteAccessTest : ::testing::Test {
  TempFolder home{"kelo-remote"};
  ManualClock clock;
  RemoteControl control{clock};
  std::shared_ptr<TerminalStore> terminals = TerminalStore::make(clock);
  WatchedLog log;
  std::shared_ptr<RemoteAccess> access;
  std::mutex terminalLock;
  std::condition_variable terminalChanged;

  RemoteAccessTest() {
    terminals->setOnChange([this] {
      std::lock_guard guard(terminalLock);
      terminalChanged.notify_all();
    });
  }
  std::shared_ptr<TerminalSession> openTerminal(std::optional<TerminalSession::Device> device = std::nullopt) {
    return terminals->open(80, 24, std::nullopt, std::move(device), std::vector<std::string>{"/bin/sleep", "30"});
  }
  // Sessions end on their own queues; bounded by 10 s of real time.
  bool waitForTerminals(size_t count) {
    std::unique_lock guard(terminalLock);
    return terminalChanged.wait_for(guard, std::chrono::seconds(10), [&] { return terminals->all().size() == count; });
  }

  static LinkOptions loopback() {
    LinkOptions options;
    options.port = 0;
    options.rtc = false;
    options.bindAddresses = {"127.0.0.1"};
    return options;
  }
  // No router is asked: the tests' listeners run on a clock that ends with the test.
  std::shared_ptr<RemoteAccess> make(std::optional<LinkOptions> options = loopback(),
                                     Environment environment = {{"KELO_PORTMAP", "off"}}) {
    auto made = std::make_shared<RemoteAccess>(home.path.string(), clock, control, environment);
    made->setTerminals(*terminals);
    made->setLinkOptions(std::move(options));
    return made;
  }
  void startAccess(std::optional<LinkOptions> options = loopback()) {
    access = make(std::move(options));
    access->start();
  }
  void pairPhone(const std::string& id) {
    auto code = access->devices()->startPairing();
    access->devices()->pair(code.code, id, "Test Phone", std::nullopt);
  }
  ~RemoteAccessTest() override {
    if (access) {
      EXPECT_TRUE(testing::stopAndWait(*access));
    }
    terminals->endAll(TerminalEnd::killed());
    waitForTerminals(0);
    // A session's end reaches the store on its own queue and holds it there for the call: the
    // store (which cancels its timer on this clock) and this fixture must outlive that call.
    for (int i = 0; i < 10'000 && terminals.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(terminals.use_count(), 1);
    terminals.reset();
  }
};

TEST_F(RemoteAccessTest, AFirstStartWritesTheSettingsAndALaterOneKeepsTheId) {
  startAccess(std::nullopt);
  Json file = parseJson(readFile((home.path / "remote.json").string()));
  EXPECT_EQ(file["version"], 2);
  std::string id = file["serverId"];
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(RemoteAccess::current(), access);
  EXPECT_TRUE(testing::stopAndWait(*access));
  EXPECT_EQ(RemoteAccess::current(), nullptr);

  startAccess(std::nullopt);
  EXPECT_EQ(access->json()["serverId"], id);
  EXPECT_EQ(access->json()["fingerprint"].get<std::string>().size(), 71u);
}

TEST_F(RemoteAccessTest, TheListenerRunsOnlyWhileAPairingCodeOrADeviceNeedsIt) {
  startAccess();
  EXPECT_EQ(access->server(), nullptr);
  access->devices()->startPairing();
  EXPECT_NE(access->server(), nullptr);
  access->devices()->stopPairing();
  EXPECT_EQ(access->server(), nullptr);
  EXPECT_EQ(log.count("remote: listener stopped"), 1u);

  pairPhone("phone-0001");
  access->devices()->stopPairing();
  EXPECT_NE(access->server(), nullptr);
}

TEST_F(RemoteAccessTest, TheListenerOutlivesTheLastDeviceBy120Seconds) {
  startAccess();
  pairPhone("phone-0001");
  access->devices()->stopPairing();
  ASSERT_TRUE(access->devices()->remove("phone-0001"));
  EXPECT_NE(access->server(), nullptr);
  clock.advance(120.4);
  EXPECT_NE(access->server(), nullptr);
  clock.advance(0.2);
  EXPECT_EQ(access->server(), nullptr);
}

TEST_F(RemoteAccessTest, ADeviceThatComesBackDuringTheLingerKeepsTheListener) {
  startAccess();
  pairPhone("phone-0001");
  access->devices()->stopPairing();
  access->devices()->remove("phone-0001");
  pairPhone("phone-0002");
  access->devices()->stopPairing();
  clock.advance(121);
  EXPECT_NE(access->server(), nullptr);
}

TEST_F(RemoteAccessTest, WithoutAnIdentityThereIsNoListenerAndNoPairingLink) {
  { std::ofstream(home.path / RemoteIdentity::fileName) << "not a key"; }
  startAccess();
  EXPECT_EQ(log.count("remote: off: no identity ("), 1u);
  Json status = access->startPairing();
  EXPECT_EQ(access->server(), nullptr);
  EXPECT_FALSE(status.contains("fingerprint"));
  EXPECT_TRUE(status["error"].is_string());
  EXPECT_EQ(status["listening"], false);
  EXPECT_TRUE(status["pairing"]["code"].is_string());
  EXPECT_FALSE(status["pairing"].contains("url"));
  // The settings are still kept.
  EXPECT_TRUE(std::filesystem::exists(home.path / "remote.json"));
}

TEST_F(RemoteAccessTest, AuthorityModeOrNoLinkNeverStartsAListener) {
  LinkOptions authority = loopback();
  authority.authority = true;
  for (std::optional<LinkOptions> options : {std::optional<LinkOptions>(authority), std::optional<LinkOptions>()}) {
    startAccess(options);
    access->startPairing();
    EXPECT_EQ(access->server(), nullptr);
    EXPECT_TRUE(testing::stopAndWait(*access));
  }
}

TEST_F(RemoteAccessTest, TurningRemoteAccessOffStopsEverythingOnce) {
  startAccess();
  pairPhone("phone-0001");
  access->startPairing();
  ASSERT_NE(access->server(), nullptr);
  access->setEnabled(false);
  access->setEnabled(false);
  EXPECT_EQ(log.count("remote: access turned off"), 1u);
  Json status = access->json();
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["link"], nullptr);
  EXPECT_EQ(status["pairing"], nullptr);
  EXPECT_EQ(access->server(), nullptr);
  EXPECT_EQ(parseJson(readFile((home.path / "remote.json").string()))["enabled"], false);

  // Pairing turns it back on.
  status = access->startPairing();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(log.count("remote: access turned on"), 1u);
  EXPECT_NE(access->server(), nullptr);
}

TEST_F(RemoteAccessTest, TheStatusCarriesThePairingLinkOnceTheListenerIsBound) {
  startAccess();
  access->startPairing();
  ASSERT_TRUE(log.waitFor("link: listening on udp port"));
  Json status = access->json();
  SCOPED_TRACE(status.dump());
  ASSERT_EQ(status["listening"], true);
  Json link = status["link"];
  EXPECT_EQ(link["mapping"], (Json{{"status", "off"}}));
  EXPECT_EQ(status["direct"], (Json{{"enabled", true}, {"status", "off"}}));
  EXPECT_EQ(status["signal"], (Json{{"connected", false}}));
  EXPECT_EQ(status["account"], (Json{{"account", nullptr}}));
  EXPECT_EQ(status["control"], (Json{{"controller", "none"}}));
  EXPECT_EQ(status["terminal"], (Json{{"enabled", true}, {"sessions", Json::array()}}));

  std::string url = status["pairing"]["url"];
  ASSERT_EQ(url.rfind("kelodesk://pair?v=2&id=", 0), 0u) << url;
  auto got = items(url, '?');
  std::vector<std::string> names;
  for (auto& [name, value] : got) names.push_back(name);
  std::vector<std::string> expected{"v", "id", "n", "fp", "l", "lk", "ls", "lp"};
  if (!status["addresses"].empty()) expected.push_back("a");
  expected.push_back("c");
  EXPECT_EQ(names, expected);
  std::map<std::string, std::string> values(got.begin(), got.end());
  EXPECT_EQ(values["id"], status["serverId"]);
  EXPECT_EQ(values["n"], status["name"]);
  EXPECT_EQ(values["fp"], status["fingerprint"]);
  EXPECT_EQ(values["l"], link["id"]);
  EXPECT_EQ(values["lk"], stripped(link["key"]));
  EXPECT_EQ(values["ls"], stripped(link["sig"]));
  EXPECT_EQ(values["lp"], std::to_string(link["port"].get<int>()));
  EXPECT_EQ(values["c"], status["pairing"]["code"]);
  // No signalling client and no WebRTC path: no browser link.
  EXPECT_FALSE(status["pairing"].contains("webUrl"));

  access->setDirect(false);
  status = access->json();
  EXPECT_EQ(status["direct"], (Json{{"enabled", false}, {"status", "off"}}));
  EXPECT_EQ(status["listening"], true);
  EXPECT_EQ(log.count("remote: direct access from the internet turned off"), 1u);
}

TEST_F(RemoteAccessTest, RemovingADeviceClosesItsSessionAndTurningOffClosesTheRest) {
  using namespace kk_link_ffi;
  startAccess();
  auto code = access->devices()->startPairing();
  ASSERT_TRUE(log.waitFor("link: listening on udp port"));
  Json link = access->json()["link"];
  EndpointConfig config;
  config.role = Role::client;
  config.secretKey = generateLinkKey();
  config.bindIps = {"127.0.0.1"};
  auto phone = bindEndpoint(config);
  DialTarget target{link["id"], {}, {"127.0.0.1:" + std::to_string(link["port"].get<int>())}};
  auto first = phone->dial(target, Hello{"pair " + code.code, {"phone-0001", "Test Phone"}, {"t", "1"}, {}}, 5000);
  code = access->devices()->startPairing();
  auto second = phone->dial(target, Hello{"pair " + code.code, {"phone-0002", "Other"}, {"t", "1"}, {}}, 5000);
  // The listener stores each peer right after accepting its session; bounded at 10 s.
  auto connected = [&](size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      size_t count = 0;
      Json devices = access->json()["devices"];
      for (auto& device : devices) count += device["connected"].get<bool>();
      if (count == n) return true;
      std::this_thread::yield();
    }
    return false;
  };
  ASSERT_TRUE(connected(2)) << access->json()["devices"];

  ASSERT_TRUE(access->devices()->remove("phone-0001"));
  CloseInfo closed = first->closed();
  EXPECT_EQ(closed.code, 1u);
  EXPECT_EQ(closed.reason, "the device was removed");
  EXPECT_EQ(access->json()["listening"], true);

  access->setEnabled(false);
  closed = second->closed();
  EXPECT_EQ(closed.code, raw(LinkCloseCode::shuttingDown));
  EXPECT_EQ(closed.reason, "link listener stopped");
  phone->close();
}

TEST_F(RemoteAccessTest, TurningTerminalsOffEndsThem) {
  startAccess(std::nullopt);
  auto session = openTerminal();
  ASSERT_EQ(access->json()["terminal"]["sessions"].size(), 1u);
  access->setTerminal(false);
  ASSERT_TRUE(waitForTerminals(0));
  EXPECT_EQ(session->ended(), TerminalEnd::off());
  Json terminal = access->json()["terminal"];
  EXPECT_EQ(terminal, (Json{{"enabled", false}, {"sessions", Json::array()}}));
  EXPECT_EQ(log.count("remote: terminals turned off"), 1u);
}

TEST(RemoteAccessAddresses, KeepUsableIPv4AddressesOnceInInterfaceOrder) {
  using I = RemoteAccess::Interface;
  EXPECT_EQ(RemoteAccess::usableAddresses({I{true, true, "127.0.0.1"}, I{true, false, "169.254.3.4"},
                                           I{false, false, "10.0.0.9"}, I{true, false, "192.168.1.20"},
                                           I{true, false, "10.0.0.7"}, I{true, false, "192.168.1.20"},
                                           I{true, false, "127.0.1.1"}}),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.7"}));
  EXPECT_TRUE(RemoteAccess::usableAddresses({I{true, true, "127.0.0.1"}, I{true, false, "169.254.0.1"}}).empty());
}

TEST(RemoteAccessWebApp, TheBaseURLIsTrimmedAndEndsInASlash) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" \thttps://app.example/web \t", "https://app.example/web/"},
      {"https://app.example/", "https://app.example/"},
      {"off", std::nullopt},
      {"  ", std::nullopt},
  };
  for (auto& [value, expected] : cases)
    EXPECT_EQ(RemoteAccess::webAppURL({{"KELO_WEBAPP_URL", value}}), expected) << value;
  EXPECT_EQ(RemoteAccess::webAppURL({}), std::nullopt);
}

struct RemoteRoutesTest : RemoteAccessTest {
  std::pair<int, Json> post(const std::string& path, const std::string& body) {
    HTTPRequest request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    auto [status, headers, text] = Router::call(request);
    return {status, parseJson(text)};
  }
};

TEST_F(RemoteRoutesTest, BodiesAreChecked) {
  startAccess(std::nullopt);
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {"/remote/enabled", "", 400, "body must be a JSON object"},
      {"/remote/enabled", "x", 400, "body must be a JSON object"},
      {"/remote/direct", "[]", 400, "body must be a JSON object"},
      {"/remote/terminal", "{}", 400, "enabled must be a boolean"},
      {"/remote/enabled", R"({"enabled":"no"})", 400, "enabled must be a boolean"},
      {"/remote/devices/remove", "x", 400, "body must be a JSON object"},
      {"/remote/devices/remove", R"({"id":3})", 400, "id is required"},
      {"/remote/devices/remove", R"({"id":"nobody"})", 404, "no paired device nobody"},
  };
  for (auto& [path, body, status, message] : cases) {
    auto [got, reply] = post(path, body);
    EXPECT_EQ(got, status) << path << " " << body;
    EXPECT_EQ(reply, (Json{{"error", message}})) << path << " " << body;
  }
}

TEST_F(RemoteRoutesTest, RemovingADeviceEndsItsTerminalsAndAnswersTheStatus) {
  startAccess(std::nullopt);
  pairPhone("phone-0001");
  auto mine = openTerminal(TerminalSession::Device{"phone-0001", "Test Phone"});
  auto other = openTerminal(TerminalSession::Device{"phone-0002", "Other"});
  auto [status, reply] = post("/remote/devices/remove", R"({"id":"phone-0001"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["devices"], Json::array());
  ASSERT_TRUE(waitForTerminals(1));
  EXPECT_EQ(mine->ended(), TerminalEnd::killed());
  EXPECT_EQ(terminals->all().front(), other);
  EXPECT_EQ(log.count("remote: removed device phone-0001"), 1u);

  auto [switched, off] = post("/remote/enabled", R"({"enabled":false})");
  EXPECT_EQ(switched, 200);
  EXPECT_EQ(off["enabled"], false);
  ASSERT_TRUE(waitForTerminals(0));
  EXPECT_EQ(other->ended(), TerminalEnd::off());
}

TEST_F(RemoteRoutesTest, PairingOpensAndClosesOnTheEventFeed) {
  startAccess(std::nullopt);
  auto tracker = std::make_shared<ScreenStateTracker>(clock);
  tracker->start();
  post("/remote/pairing", "");
  post("/remote/pairing/stop", "");
  // Closing with no live code still tells the feed.
  post("/remote/pairing/stop", "");
  std::vector<std::string> lines;
  for (auto& posted : tracker->posted(0)) lines.push_back(posted.line);
  tracker->stop();
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"open\":true,\"type\":\"pairing\"}\n",
                                             "{\"open\":false,\"type\":\"pairing\"}\n",
                                             "{\"open\":false,\"type\":\"pairing\"}\n"}));
}

TEST_F(RemoteRoutesTest, DisconnectingReleasesControl) {
  startAccess(std::nullopt);
  RemoteDevice phone;
  phone.id = "phone-0001";
  phone.name = "Test Phone";
  control.take(phone);
  ASSERT_EQ(access->json()["control"]["controller"], "remote");
  auto [status, reply] = post("/remote/disconnect", "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["control"], (Json{{"controller", "none"}}));
}

TEST_F(RemoteRoutesTest, StoppingPairingAnswersNoPairing) {
  startAccess(std::nullopt);
  auto [status, opened] = post("/remote/pairing", "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(opened["pairing"]["code"].get<std::string>().size(), 22u);
  EXPECT_TRUE(opened["pairing"]["expiresAt"].is_number());
  auto [stopped, closed] = post("/remote/pairing/stop", "");
  EXPECT_EQ(stopped, 200);
  EXPECT_EQ(closed["pairing"], nullptr);
}

}  // namespace
}  // namespace kelo
