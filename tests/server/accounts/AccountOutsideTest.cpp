// The membership from outside: kelo-desk --remote driven over its socket against
// kelo-fake-account-server, as the local app and a person at the account's server would.
#include "base/text/Json.h"
#include "server/accounts/AccountMembership.h"
#include "server/accounts/RemoteIdentity.h"
#include "link/facade/KeloLink.h"
#include "support/FakeAccountServer.h"
#include "support/ServiceProcess.h"
#include "support/ShellCommand.h"
#include "support/TestCertificates.h"
#include "support/TempFolder.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelo {
namespace {

const std::string desk = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string fakeBinary = KELO_BINARY_DIR "/tools/kelo-fake-account-server/kelo-fake-account-server";
const std::string linkClient = KELO_BINARY_DIR "/tools/kelo-link-client/kelo-link-client";

// Everything a command prints on standard output; its exit status in `status`.
std::string run(const std::string& command, int* status) {
  auto result = ::kelo::testing::runShell(command);
  *status = result.status;
  return result.output;
}

class AccountOutsideTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServiceProcess> startService() {
    auto service = std::make_unique<ServiceProcess>(
        desk, std::vector<std::string>{"--socket", socket, "--remote"},
        std::vector<std::string>{"KELO_LINK_PORT=0", "KELO_LINK_BIND=127.0.0.1", "KELO_LINK_RELAYS=off"});
    EXPECT_TRUE(service->waitForLine("listening on " + socket));
    return service;
  }
  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto reply = unixHTTP(socket, method, target, body);
    return {reply.status, parseJson(reply.body)};
  }
  Json fake(const std::string& method, const std::string& path, const std::string& body = "{}") {
    httplib::Client client("127.0.0.1", server->port);
    auto reply = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "application/json");
    return reply ? parseJson(reply->body) : Json(nullptr);
  }
  // The fake's log entries for a path prefix.
  std::vector<Json> logged(const std::string& method, const std::string& prefix) {
    std::vector<Json> out;
    Json log = fake("GET", "/test/log");
    for (auto& entry : log["log"])
      if (entry["method"] == method && entry["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(entry);
    return out;
  }
  // Waits (at most 15 s of real time: the service's own polls pace this) for `done`.
  template <class Done>
  bool eventually(Done done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  static Json error(const std::string& text) { return {{"error", text}}; }
  // Joins the fake's account by a device code through the service's local routes.
  void joinByDeviceCode() {
    ASSERT_EQ(call("POST", "/remote/account/join", Json{{"server", server->origin()}}.dump()).first, 200);
    ASSERT_EQ(fake("POST", "/test/approve")["state"], "approved");
    ASSERT_TRUE(eventually([&] { return call("GET", "/account").second["pending"]["state"] == "approved"; }));
    ASSERT_EQ(call("POST", "/remote/account/confirm").first, 200);
  }

  TempFolder folder{"kelo-account-outside"};
  std::string socket = (folder.path / "k.sock").string();
  std::string accountFile = (folder.path / "account.json").string();
  std::unique_ptr<FakeAccountServer> server = std::make_unique<FakeAccountServer>(fakeBinary);
};

TEST_F(AccountOutsideTest, ADeviceCodeJoinIsApprovedConfirmedSyncedAndLeft) {
  auto service = startService();
  const std::string join = Json{{"server", server->origin()}}.dump();
  EXPECT_EQ(call("GET", "/account"), std::make_pair(200, Json({{"account", nullptr}})));
  EXPECT_EQ(call("POST", "/remote/account/join", "{}"), std::make_pair(400, error("body must be { server }")));
  EXPECT_EQ(call("POST", "/remote/account/join", R"({"server":"http://example.com"})"),
            std::make_pair(400, error("the account server is an https address (for example https://accounts.example.com)")));
  EXPECT_EQ(call("POST", "/remote/account/confirm"), std::make_pair(409, error("nothing approved to confirm")));

  auto [started, status] = call("POST", "/remote/account/join", join);
  ASSERT_EQ(started, 200) << status.dump();
  // Nothing is paired, so no listener ran: the binding comes with the enroll all the same.
  EXPECT_EQ(logged("POST", "/v1/computers/enroll").front()["binding"], "verified") << fake("GET", "/test/log").dump();
  Json pending = status["account"]["pending"];
  EXPECT_EQ(pending["state"], "waiting");
  EXPECT_TRUE(pending["userCode"].is_string() && pending["qr"].is_string()) << pending.dump();

  EXPECT_EQ(fake("POST", "/test/approve")["state"], "approved");
  ASSERT_TRUE(eventually([&] { return call("GET", "/account").second["pending"]["state"] == "approved"; }));
  EXPECT_EQ(call("GET", "/account").second["pending"]["claimant"]["account"]["id"], "a_kelofake0001");

  // The listener's addresses and port are in the self body while it runs: one bound before the
  // confirm leaves the sync nothing new to tell.
  ASSERT_EQ(call("POST", "/remote/pairing").first, 200);
  ASSERT_TRUE(service->waitForLine("link: listening on udp port "));
  auto [confirmed, joined] = call("POST", "/remote/account/confirm");
  ASSERT_EQ(confirmed, 200) << joined.dump();
  Json account = call("GET", "/account").second["account"];
  EXPECT_EQ(account["id"], "a_kelofake0001");
  EXPECT_EQ(account["server"], server->origin());
  struct stat file {};
  ASSERT_EQ(::stat(accountFile.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(call("POST", "/remote/account/join", join),
            std::make_pair(409, error("this computer is in an account already: leave it first")));

  // The sync long-polls the signed list and sends no update: the join delivered the self body.
  ASSERT_TRUE(eventually([&] { return !logged("GET", "/v1/computer/revocations").empty(); }))
      << fake("GET", "/test/log").dump() << "\n" << ::testing::PrintToString(service->messages());
  Json poll = logged("GET", "/v1/computer/revocations").front();
  EXPECT_EQ(poll["path"], "/v1/computer/revocations?account=a_kelofake0001&after=0&wait=25");
  EXPECT_EQ(poll["verdict"], "verified");
  EXPECT_TRUE(logged("POST", "/v1/computer/update").empty());

  // A new process has not told the server about itself yet: a signed update. The membership
  // keeps the listener up, and when the listener binds after the first update went out, its
  // addresses make one more.
  service->signal(SIGTERM);
  service->wait();
  service = startService();
  ASSERT_TRUE(eventually([&] { return !logged("POST", "/v1/computer/update").empty(); }));
  auto updates = logged("POST", "/v1/computer/update");
  EXPECT_LE(updates.size(), 2u);
  for (const auto& update : updates) {
    EXPECT_EQ(update["verdict"], "verified");
    EXPECT_EQ(update["binding"], "verified");
  }

  auto [left, after] = call("POST", "/remote/account/leave");
  EXPECT_EQ(left, 200);
  EXPECT_EQ(after["account"], Json({{"account", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(accountFile));
  ASSERT_TRUE(eventually([&] { return !logged("POST", "/v1/computer/leave").empty(); }));
  EXPECT_EQ(logged("POST", "/v1/computer/leave").front()["verdict"], "verified");
}

TEST_F(AccountOutsideTest, TheLinkClientServingTheHomeAdmitsATicketOnceAndDropsARevokedDevice) {
  {
    auto service = startService();
    joinByDeviceCode();
    service->signal(SIGTERM);
    service->wait();
  }
  // serve's own lines go to standard error with the log's, where the process helper reads.
  ServiceProcess serve("/bin/sh", {"-c", "exec \"$0\" serve --home \"$1\" 1>&2", linkClient, folder.path.string()});
  ASSERT_TRUE(serve.waitForLine("listening "));
  std::string id, port;
  for (auto& line : serve.messages()) {
    size_t at = line.find("listening ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 10));
    words >> id >> port;
  }
  ASSERT_FALSE(port.empty());
  std::string ticket = fake("POST", "/test/ticket")["ticket"];
  auto hello = [&](const std::string& credential, int* status) {
    return run("'" + linkClient + "' hello --id " + id + " --addr 127.0.0.1:" + port + " --credential '" + credential +
                   "' --device acct-phone-1 'Account Phone' --connect-ms 5000",
               status);
  };
  int status = -1;
  std::string welcome = hello("ticket " + ticket, &status);
  EXPECT_EQ(status, 0) << welcome;
  Json principal = parseJson(welcome.substr(0, welcome.find('\n')))["principal"];
  EXPECT_EQ(principal["device"]["id"], "acct-phone-1") << welcome;
  EXPECT_TRUE(principal["token"].is_string()) << welcome;
  std::ifstream devicesFile(folder.path / "devices.json");
  Json devices = parseJson(std::string(std::istreambuf_iterator<char>(devicesFile), {}));
  ASSERT_EQ(devices["devices"].size(), 1u) << devices.dump();
  EXPECT_EQ(devices["devices"][0]["account"]["acc"], "a_kelofake0001");

  std::string again = hello("ticket " + ticket, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(again.find("the ticket was refused (replayed)"), std::string::npos) << again;

  fake("POST", "/test/revoke", R"({"device":"acct-phone-1"})");
  EXPECT_TRUE(serve.waitForLine("remote: 1 device(s) of the account no longer let in"));
  std::ifstream after(folder.path / "devices.json");
  EXPECT_EQ(parseJson(std::string(std::istreambuf_iterator<char>(after), {}))["devices"], Json::array());
}

// The account server as https://localhost, checked against a throwaway CA that the carrier is
// handed (the product takes the system's bundle).
TEST_F(AccountOutsideTest, AnHttpsServerIsReachedThroughTheCaTheCarrierIsGiven) {
  const std::string dir = folder.path.string();
  auto certificates = testing::TestCertificates::make(dir, "DNS:localhost");
  if (!certificates) GTEST_SKIP() << "openssl cannot make a test CA here";
  server->stop();
  server = std::make_unique<FakeAccountServer>(fakeBinary,
                                               std::vector<std::string>{"--cert", certificates->cert, "--key", certificates->key});
  std::string origin = "https://localhost:" + std::to_string(server->port);

  auto join = [&](AccountHttp& carrier) {
    AccountMembership membership({dir + "/account.json", dir + "/link-key", "kelo", nullptr, &carrier, [&] {
                                    return std::optional<AccountMembership::SelfInfo>(
                                        AccountMembership::SelfInfo{std::string(64, 'a'), "Test", {}, {}, Json::object()});
                                  }});
    try {
      return std::string(AccountMembership::PendingJoin::stateText(membership.startJoin(origin).state));
    } catch (const AccountMembership::Failure& failure) {
      return std::string(failure.what());
    }
  };
  CurlAccountHttp trusting(certificates->ca);
  EXPECT_EQ(join(trusting), "waiting");
  CurlAccountHttp system;
  EXPECT_EQ(join(system).rfind("the account server is not answering (", 0), 0u);
}

// The fake checks a self body's link binding as an account server would before anyone approves
// the computer: against the body's fingerprint and the link id it enrolls.
TEST_F(AccountOutsideTest, TheFakeTakesOnlyABindingThatVerifies) {
  auto identity = RemoteIdentity::loadOrCreate(folder.path.string());
  const std::string linkId = kk_link_ffi::linkPublicKey(std::string(32, '\x07'));
  const std::string otherId = kk_link_ffi::linkPublicKey(std::string(32, '\x08'));
  auto link = [&](const std::string& id) {
    auto binding = kk_link_ffi::signBinding(identity.signingKey, id);
    return Json{{"id", binding.id}, {"key", binding.key}, {"sig", binding.sig}};
  };
  Json tampered = link(linkId);
  tampered["sig"] = link(otherId)["sig"];
  struct Case {
    std::string name;
    Json info;
    int status;
    std::string binding;
  };
  const Case cases[] = {
      {"none", {{"fp", identity.fingerprint}}, 200, "none"},
      {"its own", {{"fp", identity.fingerprint}, {"link", link(linkId)}}, 200, "verified"},
      {"another id", {{"fp", identity.fingerprint}, {"link", link(otherId)}}, 400, "names another link id"},
      {"another signature", {{"fp", identity.fingerprint}, {"link", tampered}}, 400, "binding: signature does not verify"},
      {"another identity", {{"fp", "sha256:" + std::string(64, '0')}, {"link", link(linkId)}}, 400,
       "binding: key does not match the pinned fingerprint"},
  };
  httplib::Client client("127.0.0.1", server->port);
  for (const auto& c : cases) {
    Json body = {{"linkId", linkId}, {"name", "Test"}, {"info", c.info}};
    auto reply = client.Post("/v1/computers/enroll", body.dump(), "application/json");
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    EXPECT_EQ(logged("POST", "/v1/computers/enroll").back()["binding"], c.binding) << c.name;
  }
}

TEST(FakeAccountServerUsage, HelpAndBadUsagePrintTheWholeUsage) {
  struct Case {
    std::string arguments;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"--help", 0}, {"-h", 0}, {"--port x", 2}, {"--port 70000", 2},
                                         {"--cert a.pem", 2}, {"--bogus 1", 2}, {"--account", 2}}) {
    int status = -1;
    std::string out = run("'" + fakeBinary + "' " + c.arguments + " 2>&1", &status);
    EXPECT_EQ(status, c.status) << c.arguments;
    EXPECT_NE(out.find("usage: kelo-fake-account-server"), std::string::npos) << c.arguments;
    EXPECT_NE(out.find("/test/joinkey"), std::string::npos) << c.arguments;
  }
}

TEST_F(AccountOutsideTest, AnUnansweringServerAndABrokenFileAreToldApart) {
  std::string origin = server->origin();
  server->stop();
  {
    auto service = startService();
    auto [status, answer] = call("POST", "/remote/account/join", Json{{"server", origin}}.dump());
    EXPECT_EQ(status, 502);
    EXPECT_EQ(answer["error"].get<std::string>().rfind("the account server is not answering (", 0), 0u) << answer;
    service->signal(SIGTERM);
    service->wait();
  }
  std::ofstream(accountFile) << "{";
  auto service = startService();
  EXPECT_EQ(call("GET", "/account").second["account"], nullptr);
  bool logged = false;
  for (auto& line : service->messages())
    logged = logged || line.find("is not a membership record (leaving the account clears it)") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(call("POST", "/remote/account/join", Json{{"server", origin}}.dump()).first, 409);
  std::ifstream kept(accountFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{");
}

}  // namespace
}  // namespace kelo
