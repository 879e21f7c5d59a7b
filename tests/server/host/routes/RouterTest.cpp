#include "server/accounts/LinkAuthority.h"
#include "server/accounts/RemoteDevice.h"
#include "server/remote/RemoteAccess.h"
#include "server/host/routes/Router.h"

#include "support/RouteCall.h"

#include <gtest/gtest.h>

#include <set>

namespace kelo {
namespace {

enum class From { local, link };

std::shared_ptr<const RemoteDevice> pairedDevice() {
  auto device = std::make_shared<RemoteDevice>();
  device->id = "device-1";
  device->name = "Phone";
  return device;
}

struct Answer {
  int status;
  std::string message;
};

struct Settings {
  bool remote = false;
  bool authority = false;
};

// Runs one request through the route table as the server does and reads the reply back.
Answer dispatch(const std::string& method, const std::string& path, From from, Settings settings,
                std::map<std::string, std::string> query = {}) {
  if (settings.remote) RemoteAccess::setCurrent(std::make_shared<RemoteAccess>());
  if (settings.authority) LinkAuthority::setCurrent(std::make_shared<LinkAuthority>(Clock::real()));
  HTTPRequest request;
  request.method = method;
  request.path = path;
  request.query = std::move(query);
  if (from == From::link) request.remote = pairedDevice();
  auto transport = callRoute(request);
  RemoteAccess::setCurrent(nullptr);
  LinkAuthority::setCurrent(nullptr);
  Json body = transport->json();
  EXPECT_EQ(body.size(), 1u) << method << " " << path << ": " << transport->body();
  return {transport->status(), body.value("error", "")};
}

const std::string notOn = "remote access is not on in this process (no --remote)";

struct Case {
  std::string method;
  std::string path;
  From from;
  Settings settings;
  int status;
  std::string message;
  std::map<std::string, std::string> query = {};
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.method << " " << c.path << (c.from == From::link ? " over the link" : " locally")
             << (c.settings.remote ? " with --remote" : "") << (c.settings.authority ? " with an authority" : "");
}

class RouteTable : public testing::TestWithParam<Case> {};

TEST_P(RouteTable, Answers) {
  const Case& c = GetParam();
  Answer answer = dispatch(c.method, c.path, c.from, c.settings, c.query);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.message, c.message);
}

constexpr Settings plain{};
constexpr Settings remote{true, false};
constexpr Settings authority{false, true};

INSTANTIATE_TEST_SUITE_P(
    Router, RouteTable,
    testing::Values(
        // Exact, case-sensitive matching; the query plays no part.
        Case{"GET", "/app/ax", From::local, plain, 400, "max must be an integer", {{"max", "x"}}},
        Case{"GET", "/status/", From::local, plain, 404, "no such endpoint /status/"},
        Case{"GET", "/Status", From::local, plain, 404, "no such endpoint /Status"},
        Case{"GET", "/nope", From::link, plain, 404, "no such endpoint /nope"},
        Case{"GET", "", From::local, plain, 404, "no such endpoint "},
        Case{"POST", "/status", From::local, plain, 405, "method POST not allowed on /status"},
        Case{"DELETE", "/clipboard", From::link, plain, 405, "method DELETE not allowed on /clipboard"},
        Case{"GET", "/remote/enabled", From::link, plain, 405, "method GET not allowed on /remote/enabled"},
        // Endpoints that do not exist for some requesters look like unknown paths to them.
        Case{"GET", "/console/lock", From::local, plain, 405, "method GET not allowed on /console/lock"},
        Case{"GET", "/console/lock", From::link, plain, 404, "no such endpoint /console/lock"},
        Case{"POST", "/console/unlock", From::link, plain, 404, "no such endpoint /console/unlock"},
        Case{"GET", "/link/rtc", From::local, plain, 405, "method GET not allowed on /link/rtc"},
        Case{"GET", "/link/rtc", From::link, plain, 404, "no such endpoint /link/rtc"},
        Case{"POST", "/link/rtc", From::link, remote, 404, "no such endpoint /link/rtc"},
        Case{"GET", "/link/control", From::local, plain, 404, "no such endpoint /link/control"},
        Case{"GET", "/link/control", From::local, authority, 405, "method GET not allowed on /link/control"},
        Case{"GET", "/link/control", From::link, authority, 404, "no such endpoint /link/control"},
        Case{"POST", "/link/control", From::local, plain, 404, "no such endpoint /link/control"},
        Case{"POST", "/link/control", From::link, authority, 404, "no such endpoint /link/control"},
        Case{"GET", "/link/authority", From::local, plain, 404, "no such endpoint /link/authority"},
        Case{"POST", "/link/authority/answer", From::local, authority, 400, "body must be a JSON object"},
        Case{"POST", "/link/authority/answer", From::link, authority, 404, "no such endpoint /link/authority/answer"},
        Case{"POST", "/link/control", From::local, authority, 400, "body must be { holder: { id, name } | null }"},
        // Own handlers' checks that already apply.
        Case{"GET", "/focus", From::local, plain, 400, "display must be an integer", {{"display", "x"}}},
        Case{"GET", "/windows", From::link, plain, 400, "display must be an integer", {{"display", "1.5"}}},
        // Remote access routes.
        Case{"GET", "/remote", From::local, plain, 404, notOn},
        Case{"POST", "/remote/pairing", From::local, plain, 404, notOn},
        Case{"POST", "/remote/pairing/stop", From::local, plain, 404, notOn},
        Case{"POST", "/remote/terminal/end", From::local, plain, 404, notOn},
        Case{"POST", "/remote/disconnect", From::local, plain, 404, notOn},
        Case{"POST", "/remote/enabled", From::local, plain, 404, notOn},
        Case{"POST", "/remote/account/join", From::local, plain, 404, "no such endpoint /remote/account/join"},
        Case{"GET", "/remote", From::link, remote, 404, "no such endpoint /remote"},
        Case{"POST", "/remote/disconnect", From::link, plain, 404, "no such endpoint /remote/disconnect"},
        Case{"POST", "/remote/account/cancel", From::link, remote, 404, "no such endpoint /remote/account/cancel"},
        Case{"POST", "/remote/enabled", From::local, remote, 400, "body must be a JSON object"},
        Case{"POST", "/remote/devices/remove", From::local, remote, 400, "body must be a JSON object"},
        Case{"GET", "/account", From::local, plain, 404, "no such endpoint /account"},
        // A coordinator without a membership reads as no account.
        Case{"GET", "/account", From::link, remote, 200, ""}),
    [](const testing::TestParamInfo<Case>& info) { return "row" + std::to_string(info.index); });

struct Route {
  std::string method;
  std::string path;
};

const std::vector<Route> table{
    {"GET", "/status"}, {"GET", "/frame"}, {"GET", "/stream"}, {"POST", "/input"},
    {"POST", "/permissions/request"}, {"POST", "/stream/ack"}, {"GET", "/events"}, {"GET", "/focus"},
    {"GET", "/audio"}, {"GET", "/audio/stats"}, {"GET", "/clipboard"}, {"POST", "/clipboard"},
    {"GET", "/clipboard/image"}, {"GET", "/clipboard/file"}, {"GET", "/windows"}, {"GET", "/hit"},
    {"GET", "/app/windows"}, {"GET", "/app/screenshot"}, {"GET", "/app/ax"}, {"POST", "/automation"},
    {"POST", "/control"}, {"POST", "/console/unlock"}, {"POST", "/console/lock"}, {"GET", "/remote"},
    {"POST", "/remote/pairing"}, {"POST", "/remote/pairing/stop"}, {"POST", "/remote/enabled"},
    {"POST", "/remote/direct"}, {"POST", "/remote/terminal"}, {"POST", "/remote/terminal/end"},
    {"POST", "/remote/devices/remove"}, {"POST", "/remote/disconnect"}, {"POST", "/remote/account/leave"},
    {"POST", "/remote/account/join"}, {"POST", "/remote/account/confirm"}, {"POST", "/remote/account/cancel"},
    {"GET", "/account"}, {"POST", "/account/join"}, {"POST", "/account/leave"}, {"GET", "/link/authority"},
    {"POST", "/link/authority/answer"}, {"POST", "/link/control"}, {"POST", "/link/rtc"},
};

// Routes whose handlers are built; they answer themselves and have their own tests.
const std::set<std::string> built{"/status",  "/permissions/request", "/events",        "/frame",
                                  "/stream",  "/stream/ack",          "/windows",       "/input",
                                  "/control", "/console/unlock",      "/console/lock",  "/focus",
                                  "/link/authority", "/link/authority/answer", "/link/control", "/hit",
                                  "/audio",   "/audio/stats",
                                  "/clipboard", "/clipboard/image", "/clipboard/file", "/automation",
                                  "/app/windows", "/app/screenshot", "/app/ax", "/link/rtc", "/remote",
                                  "/remote/pairing", "/remote/pairing/stop", "/remote/enabled", "/remote/direct",
                                  "/remote/terminal", "/remote/terminal/end", "/remote/devices/remove",
                                  "/remote/disconnect", "/remote/account/leave", "/remote/account/join",
                                  "/remote/account/confirm", "/remote/account/cancel", "/account", "/account/join",
                                  "/account/leave"};

TEST(Router, EveryRouteIsRegisteredAndNotAvailableYet) {
  ASSERT_EQ(table.size(), 43u);
  for (const Route& route : table) {
    if (built.count(route.path)) continue;
    Answer answer = dispatch(route.method, route.path, From::local, {true, true});
    EXPECT_EQ(answer.status, 503) << route.path;
    EXPECT_EQ(answer.message, route.method + " " + route.path + " is not available yet");
  }
}

TEST(Router, WrongMethodOnEveryTablePathIs405ForALocalRequester) {
  std::set<std::pair<std::string, std::string>> routes;
  for (const Route& route : table) routes.insert({route.method, route.path});
  for (const Route& route : table) {
    for (std::string method : {"GET", "POST", "PUT"}) {
      if (routes.count({method, route.path})) continue;
      Answer answer = dispatch(method, route.path, From::local, {true, true});
      EXPECT_EQ(answer.status, 405) << method << " " << route.path;
      EXPECT_EQ(answer.message, "method " + method + " not allowed on " + route.path);
    }
  }
}

}  // namespace
}  // namespace kelo
