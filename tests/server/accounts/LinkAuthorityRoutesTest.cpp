// The authority routes in one process: a real HTTP server on a temporary socket, an authority
// host reading GET /link/authority, and admissions asked of the authority as the link
// listener asks them.
#include "server/accounts/LinkAuthority.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/routes/Router.h"
#include "link/facade/KeloLink.h"

#include "support/TempFolder.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelo {
namespace {

class LinkAuthorityRoutesTest : public ::testing::Test {
 protected:
  LinkAuthorityRoutesTest() {
    LinkAuthority::setCurrent(authority);
    server.start();
  }
  ~LinkAuthorityRoutesTest() override {
    server.stop();
    LinkAuthority::setCurrent(nullptr);
  }

  // Waits (bounded) for the decision of an admission.
  std::optional<LinkAuthority::Decision> decision() {
    std::unique_lock guard(mutex);
    if (!done.wait_for(guard, std::chrono::seconds(10), [this] { return decided.has_value(); })) return std::nullopt;
    return decided;
  }

  TempFolder folder{"kelo-authority-routes"};
  std::string socket = folder / "s.sock";
  std::shared_ptr<LinkAuthority> authority = std::make_shared<LinkAuthority>(Clock::real());
  HTTPServer server{socket, Router::handle};
  std::mutex mutex;
  std::condition_variable done;
  std::optional<LinkAuthority::Decision> decided;
};

TEST_F(LinkAuthorityRoutesTest, AHelloBecomesAnAuthLineAndTheHostsAnswerAdmitsIt) {
  UnixHTTPConnection host(socket);
  host.send("GET", "/link/authority");
  ASSERT_EQ(host.readHead(), 200);
  // The head is written after the host attached.
  authority->authorize("pair CODE", Json{{"id", "phone-0001"}, {"name", "Phone"}}, "udp 192.0.2.1:5000",
                       [this](const LinkAuthority::Decision& d) {
                         std::lock_guard guard(mutex);
                         decided = d;
                         done.notify_all();
                       });
  auto line = host.readLine();
  ASSERT_TRUE(line);
  Json auth = parseJson(*line);
  EXPECT_EQ(auth["type"], "auth");
  EXPECT_EQ(auth["credential"], "pair CODE");
  EXPECT_EQ(auth["source"], "udp 192.0.2.1:5000");

  Json answer{{"id", auth["id"]}, {"ok", true}, {"principal", {{"device", {{"id", "dev-1"}, {"name", "Ada"}}}}}};
  auto reply = unixHTTP(socket, "POST", "/link/authority/answer", answer.dump());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  auto d = decision();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->accepted);
  EXPECT_EQ(d->device, (LinkAuthority::Device{"dev-1", "Ada"}));
  EXPECT_EQ(d->principalJSON, R"({"device":{"id":"dev-1","name":"Ada"}})");

  // Lines of the peer's session reach the same stream.
  authority->session("opened", d->device);
  line = host.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"device\":{\"id\":\"dev-1\",\"name\":\"Ada\"},\"event\":\"opened\",\"type\":\"session\"}\n");
}

// Admission as the link listener asks it: a link peer's hello reaches the authority host as an
// "auth" line, and the host's answer is the principal of the peer's welcome.
class AskTheAuthority : public kk_link_ffi::Authenticator {
 public:
  explicit AskTheAuthority(std::shared_ptr<LinkAuthority> authority) : authority_(std::move(authority)) {}
  void authenticate(kk_link_ffi::AuthRequest r, std::shared_ptr<kk_link_ffi::AuthReply> reply) override {
    std::optional<std::string> source;
    if (r.sourceAddr) source = "udp " + *r.sourceAddr;
    authority_->authorize(r.hello.credential, Json{{"id", r.hello.device.id}, {"name", r.hello.device.name}}, source,
                          [reply](const LinkAuthority::Decision& d) {
                            if (d.accepted) reply->accept(d.principalJSON);
                            else reply->deny(kk_link_ffi::DenyCode::unauthorized, d.message);
                          });
  }

 private:
  std::shared_ptr<LinkAuthority> authority_;
};

TEST_F(LinkAuthorityRoutesTest, ALinkPeersHelloIsAnsweredByTheHost) {
  using namespace kk_link_ffi;
  UnixHTTPConnection host(socket);
  host.send("GET", "/link/authority");
  ASSERT_EQ(host.readHead(), 200);

  EndpointConfig serverConfig;
  serverConfig.role = Role::server;
  serverConfig.secretKey = generateLinkKey();
  serverConfig.bindIps = {"127.0.0.1"};
  auto server = bindEndpoint(serverConfig);
  ServerSettings settings{{server->id(), "test", "linux"}, {}, std::nullopt, std::nullopt, false, std::nullopt, false};
  auto listener = server->listen(settings, std::make_shared<AskTheAuthority>(authority), nullptr);
  std::thread accepting([listener] { while (listener->accept()) {} });

  EndpointConfig clientConfig;
  clientConfig.role = Role::client;
  clientConfig.secretKey = generateLinkKey();
  clientConfig.bindIps = {"127.0.0.1"};
  auto client = bindEndpoint(clientConfig);
  std::shared_ptr<LinkSession> session;
  std::thread dialling([&] {
    Hello hello{"pair 123456", {"phone-0001", "Phone"}, {"test", "1"}, {}};
    try {
      session = client->dial({server->id(), {}, {"127.0.0.1:" + std::to_string(server->port())}}, hello, 10'000);
    } catch (const LinkError&) {
    }
  });
  auto line = host.readLine();
  ASSERT_TRUE(line);
  Json auth = parseJson(*line);
  EXPECT_EQ(auth["type"], "auth");
  EXPECT_EQ(auth["credential"], "pair 123456");
  EXPECT_EQ(auth["device"], (Json{{"id", "phone-0001"}, {"name", "Phone"}}));
  EXPECT_EQ(auth["source"].get<std::string>().rfind("udp 127.0.0.1:", 0), 0u) << auth;
  Json answer{{"id", auth["id"]}, {"ok", true}, {"principal", {{"device", {{"id", "phone-0001"}, {"name", "Ada"}}}}}};
  EXPECT_EQ(unixHTTP(socket, "POST", "/link/authority/answer", answer.dump()).status, 200);
  dialling.join();
  ASSERT_TRUE(session);
  EXPECT_EQ(parseJson(session->welcome().principalJson), answer["principal"]);
  session->close(0, "done");
  client->close();
  server->close();
  accepting.join();
}

TEST_F(LinkAuthorityRoutesTest, AHostThatHangsUpDeniesWhatWaits) {
  {
    UnixHTTPConnection host(socket);
    host.send("GET", "/link/authority");
    ASSERT_EQ(host.readHead(), 200);
    authority->authorize("bearer T", Json::object(), std::nullopt, [this](const LinkAuthority::Decision& d) {
      std::lock_guard guard(mutex);
      decided = d;
      done.notify_all();
    });
    ASSERT_TRUE(host.readLine());
  }
  auto d = decision();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, "busy");
  EXPECT_EQ(d->message, "the authority went away");
  UnixHTTPConnection next(socket);
  next.send("GET", "/link/authority");
  EXPECT_EQ(next.readHead(), 200);
}

}  // namespace
}  // namespace kelo
