// kelo-link-client run from outside: serve in one process, the client commands in others.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "link/core/Child.h"
#include "link/core/GoPeer.h"
#include "link/core/relay/RelayChild.h"
#include "support/TestCertificates.h"

namespace {

using kk_link::test::Child;

const std::string kTool = std::string(KELO_BINARY_DIR) + "/tools/kelo-link-client/kelo-link-client";

struct ToolRun {
  int status = -1;
  std::string text;
};

// Runs the tool to its end (bounded by the tool's own dial and handshake limits); `input` is
// a file for its standard input.
ToolRun runTool(std::vector<std::string> args, const std::string& input = "") {
  std::vector<std::string> argv;
  if (input.empty()) {
    argv = {kTool};
  } else {
    argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < '" + input + "'", kTool};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv);
  ToolRun r;
  r.text = child.rest();
  r.status = child.wait();
  return r;
}

// A serve process and the address the clients dial.
struct Server {
  std::unique_ptr<Child> child;
  std::string id, port;
  // With an empty key, the options name the key (or the home folder that holds it).
  Server(const std::string& key, std::vector<std::string> options) {
    std::vector<std::string> argv{kTool, "serve"};
    if (!key.empty()) argv.insert(argv.end(), {"--key", key});
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<Child>(argv);
    auto line = child->wait_for("listening ", 10);
    if (!line) return;
    std::istringstream words(line->substr(line->find("listening ")));
    std::string word;
    words >> word >> id >> port;
  }
  std::vector<std::string> to(const std::string& credential = "pair 1") const {
    return {"--id", id, "--addr", "127.0.0.1:" + port, "--credential", credential, "--connect-ms", "5000"};
  }
  bool saw(const std::string& text) { return child->seen().find(text) != std::string::npos || child->wait_for(text, 10); }
};

struct LinkClient : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kk-link-client-" + std::to_string(getpid()));
  void SetUp() override {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "kelo-link-client is not built";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string key(const std::string& name) { return (dir / name).string(); }
};

// The rest of the line that starts with `label` in `text` (serve prints its folder's lines before
// "listening").
std::string printed(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(LinkClient, CommandsAgainstServe) {
  Server serve(key("s.key"), {"--credential", "pair 1", "--route", "/status={\"ok\":true}", "--duplex-echo", "/term"});
  ASSERT_FALSE(serve.id.empty()) << serve.child->seen();
  std::string body8m = file("8m", std::string(8'388'608, 'b')), body8m1 = file("8m1", std::string(8'388'609, 'b'));
  struct Case {
    std::vector<std::string> command;
    std::string credential;
    int status;
    std::string client;  // a line the client prints
    std::string server;  // a line serve prints, when any
  };
  const Case cases[] = {
      {{"hello"}, "pair 1", 0, "\"principal\":{\"device\":\"kelo-link-client\",\"name\":\"Phone\"}", "session "},
      {{"call", "GET", "/status"}, "pair 1", 0, "200 {\"ok\":true}", "call GET /status (0 bytes)"},
      {{"call", "GET", "/stream"}, "pair 1", 0, "404 {\"error\":\"not available over RPC\"}", ""},
      {{"call", "POST", "/status", "--body", body8m}, "pair 1", 0, "200 {\"ok\":true}", "call POST /status (8388608 bytes)"},
      {{"call", "POST", "/status", "--body", body8m1}, "pair 1", 0, "413 {\"error\":\"request body too large\"}", ""},
      {{"hello"}, "pair 2", 1, "denied (unauthorized): unknown credential", ""},
      {{"control", "{\"b\":1,\"a\":2,\"t\":\"x\"}"}, "pair 1", 0, "normal locally", "control {\"a\":2,\"b\":1,\"t\":\"x\"}"},
      {{"control", "{\"t\":\"hello\"}"}, "pair 1", 1, "invalid argument: hello is the handshake's", ""},
      {{"datagram", "6", "hi"}, "pair 1", 0, "normal locally", "channel 6: 61 68 69"},
      {{"datagram", "16", "x"}, "pair 1", 1, "invalid argument: datagram channel 16 is not 1…15", ""},
      {{"close", "99", "x"}, "pair 1", 0, "other locally: x", "closed: other by peer: x"},
      {{"call", "GET", "/status"}, "pair 1", 0, "200 {\"ok\":true}", ""},  // still serving after every refusal
  };
  for (const auto& c : cases) {
    ToolRun r = runTool(cat(c.command, serve.to(c.credential)));
    std::string what = c.command[0] + " " + c.client;
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.text;
    EXPECT_NE(r.text.find(c.client), std::string::npos) << what << "\n" << r.text;
    if (!c.server.empty()) {
      EXPECT_TRUE(serve.saw(c.server)) << what << "\n" << serve.child->seen();
    }
  }
}

// serve --home admits by the folder's paired devices: a phone pairs by the code serve shows
// and comes back with its token, pinned to the link key it paired with.
TEST_F(LinkClient, HomeFolderPairsAndAdmitsByToken) {
  std::string home = (dir / "home").string();
  std::filesystem::create_directories(home);
  auto serve = std::make_unique<Server>("", std::vector<std::string>{"--home", home});
  ASSERT_FALSE(serve->id.empty()) << serve->child->seen();
  std::string code = printed(serve->child->seen(), "pairing code ");
  ASSERT_FALSE(code.empty()) << serve->child->seen();
  std::string fingerprint = serve->child->seen().substr(serve->child->seen().find("fingerprint ") + 12, 71);
  auto hello = [&](const std::string& credential, const std::string& key, std::vector<std::string> device) {
    return runTool(cat(cat({"hello", "--key", key}, serve->to(credential)), cat({"--device"}, device)));
  };
  ToolRun paired = hello("pair " + code, this->key("phone.key"), {"phone-0001", "Phone"});
  ASSERT_EQ(paired.status, 0) << paired.text;
  size_t at = paired.text.find("\"principal\":{\"device\":{\"id\":\"phone-0001\",\"name\":\"Phone\"},\"token\":\"");
  ASSERT_NE(at, std::string::npos) << paired.text;
  std::string token = paired.text.substr(paired.text.find("\"token\":\"", at) + 9, 43);
  ASSERT_EQ(token.find('"'), std::string::npos) << paired.text;

  std::ifstream file(home + "/devices.json");
  std::string devices((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(devices.find(token), std::string::npos);
  EXPECT_NE(devices.find("\"tokenHash\""), std::string::npos);
  EXPECT_EQ(std::filesystem::status(home + "/devices.json").permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::file_size(home + "/tls-key.der"), 97u);

  struct Case {
    std::string credential, key;
    std::vector<std::string> device;
    int status;
    std::string printed;
  };
  const Case cases[] = {
      {"bearer " + token, "phone.key", {"phone-0001", "Phone"}, 0, "\"principal\":{\"device\":{\"id\":\"phone-0001\",\"name\":\"Phone\"}}"},
      {"bearer " + token, "other.key", {"phone-0001", "Phone"}, 1, "denied (unauthorized): otherKey"},
      {"pair " + code, "phone2.key", {"phone-0002", "Phone 2"}, 1, "denied (unauthorized): badCode"},
      {"pair nope", "phone2.key", {"phone-0002", "Phone 2"}, 1, "denied (unauthorized): badCode"},
      {"bearer nope", "phone.key", {"phone-0001", "Phone"}, 1, "denied (unauthorized): unknownToken"},
  };
  for (const auto& c : cases) {
    ToolRun r = hello(c.credential, this->key(c.key), c.device);
    EXPECT_EQ(r.status, c.status) << c.credential << "\n" << r.text;
    EXPECT_NE(r.text.find(c.printed), std::string::npos) << c.credential << "\n" << r.text;
  }

  // A new code after a restart; a bad device id is refused with the registry's own words.
  serve.reset();
  serve = std::make_unique<Server>("", std::vector<std::string>{"--home", home});
  ASSERT_TRUE(serve->child->seen().find("fingerprint " + fingerprint) != std::string::npos) << serve->child->seen();
  code = printed(serve->child->seen(), "pairing code ");
  ToolRun bad = hello("pair " + code, this->key("phone3.key"), {"abc", "X"});
  EXPECT_NE(bad.text.find("denied (unauthorized): device.id must be 8–64 of A–Z a–z 0–9 _ -"), std::string::npos) << bad.text;
  EXPECT_EQ(hello("bearer " + token, this->key("phone.key"), {"phone-0001", "Phone"}).status, 0);
}

// A key file that holds no key ends serve --home, naming the file, whose bytes stay; a devices
// file that is not JSON is moved aside and pairing works.
TEST_F(LinkClient, HomeFolderKeepsWhatItCannotRead) {
  std::string home = (dir / "home").string();
  std::filesystem::create_directories(home);
  { Server first("", {"--home", home}); }
  std::string key = home + "/tls-key.der";
  std::string bytes;
  {
    std::ifstream in(key, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::resize_file(key, 96);
  ToolRun cut = runTool({"serve", "--home", home});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.text.find(key), std::string::npos) << cut.text;
  EXPECT_EQ(std::filesystem::file_size(key), 96u);
  std::ofstream(key, std::ios::binary | std::ios::trunc) << bytes;

  std::ofstream(home + "/devices.json") << "{";
  Server serve("", {"--home", home});
  ASSERT_FALSE(serve.id.empty()) << serve.child->seen();
  std::ifstream aside(home + "/devices.json.bad");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>()), "{");
  std::string code = printed(serve.child->seen(), "pairing code ");
  ToolRun paired = runTool(cat(cat({"hello", "--key", this->key("p.key")}, serve.to("pair " + code)), {"--device", "phone-0001", "Phone"}));
  EXPECT_EQ(paired.status, 0) << paired.text;
}

TEST_F(LinkClient, DuplexLinesAndTheirLimit) {
  Server serve(key("s.key"), {"--duplex-echo", "/term"});
  ASSERT_FALSE(serve.id.empty());
  ToolRun echo = runTool(cat({"duplex", "/term"}, serve.to()), file("lines", "one\ntwo\n"));
  EXPECT_EQ(echo.status, 0) << echo.text;
  EXPECT_NE(echo.text.find("text one\ntext two\n"), std::string::npos) << echo.text;
  ToolRun big = runTool(cat({"duplex", "/term"}, serve.to()), file("big", std::string(1'048'577, 'x') + "\n"));
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.text.find("invalid argument: message of 1048577 bytes is over 1048576"), std::string::npos) << big.text;
}

TEST_F(LinkClient, UnansweredAuthenticationAndIdlePorts) {
  Server serve(key("s.key"), {"--drop-replies"});
  ASSERT_FALSE(serve.id.empty());
  ToolRun dropped = runTool(cat({"hello"}, serve.to()));
  EXPECT_EQ(dropped.status, 1);
  EXPECT_NE(dropped.text.find("denied (busy): no answer"), std::string::npos) << dropped.text;
  ToolRun idle = runTool({"hello", "--id", serve.id, "--addr", "127.0.0.1:9", "--credential", "x", "--connect-ms", "500"});
  EXPECT_EQ(idle.status, 1);
  EXPECT_NE(idle.text.find("timed out: connect"), std::string::npos) << idle.text;
}

TEST_F(LinkClient, MediaAndTheSpeedTest) {
  Server serve(key("s.key"), {"--media", "4"});
  ASSERT_FALSE(serve.id.empty());
  ToolRun media = runTool(cat({"media", "--seconds", "3"}, serve.to()));
  EXPECT_EQ(media.status, 0) << media.text;
  EXPECT_NE(media.text.find("\"inputsAcked\":true"), std::string::npos) << media.text;
  EXPECT_EQ(media.text.find("\"frames\":0,"), std::string::npos) << media.text;
  EXPECT_EQ(media.text.find("\"framesWithMetadata\":0,"), std::string::npos) << media.text;
  EXPECT_EQ(media.text.find("\"audio\":0,"), std::string::npos) << media.text;
  EXPECT_EQ(media.text.find("\"cursor\":0,"), std::string::npos) << media.text;
  EXPECT_NE(media.text.find("\"stats\":\"lan other rtt "), std::string::npos) << media.text;
  ToolRun probe = runTool(cat({"probe", "--ms", "3000"}, serve.to()));
  EXPECT_EQ(probe.status, 0) << probe.text;
  EXPECT_NE(probe.text.find("{\"transport\":\"quic\",\"path\":\"lan\",\"iface\":\"other\",\"durationMs\":"), std::string::npos)
      << probe.text;
}

// A phone written from the wire rules alone, in another language and QUIC stack.
TEST_F(LinkClient, GoPeerSaysHelloAndCalls) {
  std::string peer = kk_link::test::goPeer();
  if (peer.empty()) GTEST_SKIP() << "the Go QUIC peer cannot be built here";
  Server serve(key("s.key"), {"--credential", "pair 1", "--route", "/status={\"ok\":true}"});
  ASSERT_FALSE(serve.id.empty());
  Child go({peer, "hello", serve.id, "127.0.0.1:" + serve.port, "pair 1", "/status"});
  std::string out = go.rest();
  EXPECT_EQ(go.wait(), 0) << out;
  EXPECT_NE(out.find("welcome {\"features\":[],"), std::string::npos) << out;
  EXPECT_NE(out.find("\"principal\":{\"device\":\"go-phone\",\"name\":\"Go phone\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("status 200 {\"ok\":true}"), std::string::npos) << out;
  EXPECT_TRUE(serve.saw("call GET /status (0 bytes)"));
  EXPECT_TRUE(serve.saw("closed: normal by peer: hello done"));
}

TEST_F(LinkClient, UsageAndHelp) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"bogus"}, {"hello"}, {"serve"}, {"call", "--id"}}) {
    ToolRun r = runTool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.text.find("usage: kelo-link-client serve"), std::string::npos) << r.text;
  }
  for (const char* help : {"--help", "-h"}) {
    ToolRun r = runTool({help});
    EXPECT_EQ(r.status, 0);
    for (const char* told : {"close CODE REASON", "session [--script FILE]", "term --session ID [--since N]",
                             "--relay URL ", "--relay-ca FILE ", "--bind IP ", "--leave", "--terminals",
                             "8 to 64 of A-Z a-z 0-9 _ -"})
      EXPECT_NE(r.text.find(told), std::string::npos) << told;
  }
  // Checked before anything is dialled.
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"call", "GET", "/", "--id", "00", "--credential", "x"}, "--addr IP:PORT or --relay URL"},
      {{"term", "--since", "1", "--id", "00", "--addr", "127.0.0.1:9", "--credential", "x"}, "--since goes with --session"},
      {{"term", "--session", "s", "--since", "18446744073709551616", "--id", "00", "--addr", "127.0.0.1:9",
        "--credential", "x"},
       "--since takes a number, not 18446744073709551616"},
  };
  for (const auto& [args, message] : bad) {
    ToolRun r = runTool(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.text.find(message), std::string::npos) << r.text;
  }
}

TEST_F(LinkClient, SessionScriptsAreCheckedBeforeDialling) {
  const std::pair<const char*, const char*> cases[] = {
      {"bogus 1", "unknown script step bogus"},
      {"send [1]", "send takes a JSON object"},
      {"video 0 out.h264", "video takes a stream number 1…255, not 0"},
      {"frames 1 x", "frames takes a count, not x"},
      {"wait video.opened soon", "wait takes seconds (0…3600), not soon"},
  };
  for (const auto& [script, message] : cases) {
    std::string path = file("script", std::string("# a comment\n\n") + script + "\n");
    // Nobody listens at this address: a checked script never gets that far.
    ToolRun r = runTool({"session", "--id", "00", "--addr", "127.0.0.1:9", "--credential", "x", "--script", path});
    EXPECT_EQ(r.status, 2) << script;
    EXPECT_NE(r.text.find(message), std::string::npos) << r.text;
  }
}

// A phone that knows only the computer's id and its relay: both ends reach the relay over
// TLS through a throwaway CA, the session opens on the relay, and a command typed into a link
// terminal comes back with the shell's exit status.
TEST_F(LinkClient, ThroughATlsRelayByIdAloneATerminalRunsACommand) {
  if (!std::filesystem::exists(kk_link::test::kRelay)) GTEST_SKIP() << "kelo-relay is not built";
  auto certificates = kelo::testing::TestCertificates::make(dir.string(), "IP:127.0.0.1");
  if (!certificates) GTEST_SKIP() << "openssl cannot make a test CA here";
  kk_link::test::Relay relay({"--cert", certificates->cert, "--key", certificates->key, "--tokens",
                              file("tokens", "good-token\n")});
  ASSERT_NE(relay.port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port) + "/";
  const std::string tokened = url + "?token=good-token";
  Server serve(key("s.key"), {"--credential", "pair 1", "--terminals", "--relay", tokened, "--relay-ca", certificates->ca,
                              "--log", "info"});
  ASSERT_FALSE(serve.id.empty()) << serve.child->seen();
  // The computer is at its relay before the phone looks for it there.
  ASSERT_TRUE(serve.saw("link: relay " + url + "?token=REDACTED connected")) << serve.child->seen();
  const std::vector<std::string> byId{"--id", serve.id, "--relay", tokened, "--credential", "pair 1", "--connect-ms", "10000"};

  ToolRun typed = runTool(cat({"term", "--cols", "100", "--rows", "30", "--relay-ca", certificates->ca}, byId),
                          file("keys", "echo h''i; exit 3\n"));
  EXPECT_EQ(typed.status, 3) << typed.text;
  EXPECT_NE(typed.text.find("hi\r\n"), std::string::npos) << typed.text;
  EXPECT_NE(typed.text.find("\"cols\":100,\"rows\":30}"), std::string::npos) << typed.text;
  EXPECT_TRUE(serve.saw("session ")) << serve.child->seen();

  // The client's own relay trust is the system's unless it is given the CA.
  ToolRun untrusted = runTool(cat({"call", "GET", "/term/sessions"}, byId));
  EXPECT_EQ(untrusted.status, 1) << untrusted.text;
  EXPECT_NE(untrusted.text.find("relay " + url + "?token=REDACTED: TLS: certificate not trusted"), std::string::npos)
      << untrusted.text;
}

// An IPv4 address of this machine that is not loopback; none on a machine without one.
std::string ownAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// --addr off loopback is dialled as a phone dials: from a socket that can reach it.
TEST_F(LinkClient, AnAddressOffLoopbackIsReached) {
  std::string own = ownAddress();
  if (own.empty()) GTEST_SKIP() << "this machine has no IPv4 address but loopback";
  Server serve(key("s.key"), {"--credential", "pair 1", "--route", "/status={\"ok\":true}", "--bind", own});
  ASSERT_FALSE(serve.id.empty()) << serve.child->seen();
  ToolRun r = runTool({"call", "GET", "/status", "--id", serve.id, "--addr", own + ":" + serve.port, "--credential", "pair 1",
                       "--connect-ms", "5000"});
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_NE(r.text.find("200 {\"ok\":true}"), std::string::npos) << r.text;
}

}  // namespace

TEST_F(LinkClient, RtcCallAgainstServeOverWebRtc) {
  const std::string linktool = std::string(KELO_BINARY_DIR) + "/tools/kelo-linktool/kelo-linktool";
  if (!std::filesystem::exists(linktool)) GTEST_SKIP() << "kelo-linktool is not built";
  std::string id = key("id");
  Child made({linktool, "idkey", id});
  std::string pin = made.rest();
  ASSERT_EQ(made.wait(), 0);
  pin = pin.substr(0, pin.find('\n'));
  Server serve(key("s.key"), {"--credential", "pair 1", "--route", "/status={\"ok\":true}", "--identity", id, "--rtc-port", "0",
                              "--signal", "127.0.0.1:0"});
  ASSERT_FALSE(serve.id.empty()) << serve.child->seen();
  std::string url = "http://127.0.0.1:" + printed(serve.child->seen(), " signal ") + "/rtc/offer";
  EXPECT_EQ(printed(serve.child->seen(), "fingerprint "), pin);
  struct Case {
    std::string pin;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {pin, 0, "status 200 {\"ok\":true}"},
      {"sha256:" + std::string(64, '0'), 1, "error: binding: key does not match the pinned fingerprint"},
  };
  for (const auto& c : cases) {
    ToolRun r = runTool({"rtc-call", "--pin", c.pin, "--signal", url, "--credential", "pair 1", "--connect-ms", "5000"});
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_NE(r.text.find(c.line), std::string::npos) << r.text;
  }
  EXPECT_TRUE(serve.saw("(rtc)"));
  // Bad usage names the options serve's WebRTC path needs together.
  ToolRun bad = runTool({"serve", "--key", key("b.key"), "--identity", id});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.text.find("--identity FILE, --rtc-port N and --signal IP:PORT together"), std::string::npos) << bad.text;
}
