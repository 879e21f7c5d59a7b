#include "server/remote/LinkAdmission.h"

#include "base/Log.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace kelo {
namespace {

using kk_link_ffi::AuthRequest;
using kk_link_ffi::DenyCode;

const std::string keyA(64, 'a');
const std::string keyB(64, 'b');

// Log lines, for the cases that check them.
struct LogLines {
  std::mutex lock;
  std::vector<std::string> lines;
  LogLines() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
    });
  }
  ~LogLines() { Log::setSink(nullptr); }
  std::string last() {
    std::lock_guard guard(lock);
    return lines.empty() ? "" : lines.back();
  }
};

struct FakeMembership : LinkMembership {
  std::optional<std::string> refuse;
  TicketClaims redeem(const std::string&) override {
    if (refuse) throw Refused(*refuse);
    return {"acc-1", "acct-dev-1", "Ticket Name", 100, 0};
  }
};

struct LinkAdmissionTest : ::testing::Test {
  TempFolder folder;
  ManualClock clock;
  RemoteDevices devices{(folder.path / "devices.json").string(), clock};
  std::shared_ptr<LinkAdmission> admission =
      std::make_shared<LinkAdmission>(devices, LinkServerIdentity{"server-1", "Test Mac", ""});
  LogLines log;

  static AuthRequest hello(std::string credential, std::string id = "phone-test-01", std::string name = "Test Phone",
                           std::string key = keyA) {
    AuthRequest r;
    r.hello.credential = std::move(credential);
    r.hello.device = {std::move(id), std::move(name)};
    r.clientKey = std::move(key);
    r.sourceAddr = "127.0.0.1:5000";
    return r;
  }
  LinkAuthDecision decide(const AuthRequest& request) {
    std::promise<LinkAuthDecision> answer;
    admission->authenticate(request, [&](const LinkAuthDecision& d) { answer.set_value(d); });
    return answer.get_future().get();
  }
  std::string pairedToken() {
    auto code = devices.startPairing().code;
    auto d = decide(hello("pair " + code));
    EXPECT_TRUE(d.accepted) << d.message;
    return parseJson(d.principalJSON)["token"];
  }
};

TEST_F(LinkAdmissionTest, CredentialsWithoutSchemeOrValueAreNoToken) {
  for (std::string credential : {"", "bearer", "bearer   ", "pair", "nothing-here", "magic xyz", "   "}) {
    auto d = decide(hello(credential));
    EXPECT_FALSE(d.accepted) << credential;
    EXPECT_EQ(d.code, DenyCode::unauthorized);
    EXPECT_EQ(d.message, "unauthorized");
    EXPECT_EQ(log.last(), "link: unauthorized hello from 127.0.0.1:5000: no token") << credential;
  }
}

TEST_F(LinkAdmissionTest, PairingIssuesATokenAndTheServer) {
  auto code = devices.startPairing().code;
  auto d = decide(hello("  PAIR   " + code + "  "));
  ASSERT_TRUE(d.accepted) << d.message;
  Json principal = parseJson(d.principalJSON);
  EXPECT_EQ(principal["device"], Json({{"id", "phone-test-01"}, {"name", "Test Phone"}}));
  EXPECT_EQ(principal["server"], Json({{"id", "server-1"}, {"name", "Test Mac"}}));
  EXPECT_TRUE(principal["token"].is_string());
  EXPECT_EQ(log.last(), "link: paired Test Phone (from 127.0.0.1:5000)");
  EXPECT_EQ(d.principalJSON, principal.dump()) << "compact, sorted keys";
}

TEST_F(LinkAdmissionTest, PairingRefusalsSayWhy) {
  devices.startPairing();
  struct Case {
    AuthRequest request;
    DenyCode code;
    std::string message, line;
  } cases[] = {
      {hello("pair WRONG"), DenyCode::unauthorized,
       "the pairing code is wrong or has expired; show a new one on this computer",
       "link: a wrong or expired pairing code from 127.0.0.1:5000"},
      {hello("pair " + devices.pairingCode()->code, "x"), DenyCode::unauthorized,
       "device.id must be 8\u201364 of A\u2013Z a\u2013z 0\u20139 _ -",
       "link: pairing from 127.0.0.1:5000 refused: device.id must be 8\u201364 of A\u2013Z a\u2013z 0\u20139 _ -"},
  };
  for (auto& c : cases) {
    auto d = decide(c.request);
    EXPECT_FALSE(d.accepted);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(log.last(), c.line);
  }
}

TEST_F(LinkAdmissionTest, TokensAdmitTheirOwnInstallationOnly) {
  std::string token = pairedToken();
  auto back = decide(hello("bearer " + token));
  ASSERT_TRUE(back.accepted);
  EXPECT_EQ(parseJson(back.principalJSON), Json({{"device", {{"id", "phone-test-01"}, {"name", "Test Phone"}}}}))
      << "a returning device gets no new token";

  auto other = decide(hello("Bearer " + token, "phone-test-01", "Test Phone", keyB));
  EXPECT_FALSE(other.accepted);
  EXPECT_EQ(other.message, "this device's token belongs to another installation; pair again");
  EXPECT_EQ(log.last(), "link: Test Phone's token from another link key (bbbbbbbbbbbbbbbb\u2026, from 127.0.0.1:5000); "
                        "unauthorized until it pairs again");
  EXPECT_TRUE(decide(hello("bearer " + token)).accepted) << "the old key stays paired";

  auto unknown = decide(hello("bearer x"));
  EXPECT_EQ(unknown.message, "unauthorized");
  EXPECT_EQ(log.last(), "link: unauthorized hello from 127.0.0.1:5000: unknown token");
}

TEST_F(LinkAdmissionTest, TicketsNeedAMembershipAndKeepTheirRefusalCode) {
  EXPECT_EQ(decide(hello("ticket t")).message, "this computer is in no account");
  auto membership = std::make_shared<FakeMembership>();
  admission->membership = [membership] { return membership; };
  for (auto [code, deny] : {std::pair{"not_owner", DenyCode::unauthorized}, {"busy", DenyCode::busy}}) {
    membership->refuse = code;
    auto d = decide(hello("ticket t"));
    EXPECT_EQ(d.code, deny);
    EXPECT_EQ(d.message, std::string("the ticket was refused (") + code + ")");
    EXPECT_EQ(log.last(), std::string("link: a ticket refused from 127.0.0.1:5000 (") + code + ")");
  }
  membership->refuse.reset();
  auto d = decide(hello("ticket t", "acct-phone-1", ""));
  ASSERT_TRUE(d.accepted) << d.message;
  Json principal = parseJson(d.principalJSON);
  EXPECT_EQ(principal["device"]["name"], "Ticket Name") << "an empty hello name takes the ticket's";
  EXPECT_TRUE(principal.contains("token") && principal.contains("server"));
  EXPECT_EQ(log.last(), "link: Ticket Name came in by its account (from 127.0.0.1:5000)");
}

TEST_F(LinkAdmissionTest, SourcesFallBackToTheRelayWithoutItsQuery) {
  AuthRequest r;
  EXPECT_EQ(LinkAdmission::sourceLabel(r), "?");
  r.sourceRelay = "https://relay.example/?token=secret";
  EXPECT_EQ(LinkAdmission::sourceLabel(r), "relay https://relay.example/");
  r.sourceAddr = "[::1]:7";
  EXPECT_EQ(LinkAdmission::sourceLabel(r), "[::1]:7");
}

TEST(LinkAdmissionAuthority, DenialCodesMapToTheFacadesCodes) {
  ManualClock clock;
  auto authority = std::make_shared<LinkAuthority>(clock);
  auto admission = std::make_shared<LinkAdmission>(authority, LinkServerIdentity{"s", "n", ""});
  // No host attached: the authority denies at once.
  std::promise<LinkAuthDecision> answer;
  AuthRequest r;
  r.hello.credential = "anything";
  admission->authenticate(r, [&](const LinkAuthDecision& d) { answer.set_value(d); });
  auto d = answer.get_future().get();
  EXPECT_FALSE(d.accepted);
}

}  // namespace
}  // namespace kelo
