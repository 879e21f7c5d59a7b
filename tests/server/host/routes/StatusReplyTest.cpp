#include "server/host/routes/Router.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/host/service/ServerIdentity.h"
#include "server/host/routes/StatusReply.h"

#include "../DesktopFixture.h"
#include "support/CapturingTransport.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using platform::DisplayInfo;
using platform::DisplayKind;
using platform::VirtualScene;

// Runs one local request through the route table and keeps the reply.
std::shared_ptr<CapturingTransport> request(const std::string& method, const std::string& path) {
  HTTPRequest request;
  request.method = method;
  request.path = path;
  auto transport = std::make_shared<CapturingTransport>();
  Connection connection(transport);
  Router::handle(request, connection);
  return transport;
}

class StatusReplyTest : public DesktopTest {};

TEST_F(StatusReplyTest, DefaultDesktopAnswersTheWholeReplyWithSortedKeys) {
  auto reply = request("GET", "/status");
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  Json identity = ServerIdentity::json();
  EXPECT_EQ(identity.value("app", ""), "KeloDesk");
  EXPECT_EQ(identity.value("api", 0), 2);
  std::string expected =
      R"({"accessibility":true,"api":2,"app":"KeloDesk",)" +
      (identity.contains("build") ? R"("build":")" + identity["build"].get<std::string>() + R"(",)" : std::string()) +
      R"("control":{"controller":"none"},)"
      R"("displays":[{"asleep":false,"height":1080,"id":1,"kind":"builtin","main":true,"scale":1,"width":1920}],)"
      R"("features":{"inputElsewhere":false,"link":false},"inputElsewhere":null,"automation":{"active":false,"esc":false},)"
      R"("ok":true,"screenRecording":true,"session":{"loggedIn":true},"version":")" +
      ServerIdentity::version() + R"("})";
  // Compared as parsed JSON for the members, and as text for the key order.
  EXPECT_EQ(reply->json(), parseJson(expected));
  EXPECT_EQ(reply->body(), JsonWriter::compact(parseJson(expected)));
}

TEST_F(StatusReplyTest, SceneDecidesOkSessionErrorAndDisplays) {
  DisplayInfo retina{7, 1512, 982.5, 2, true, true, "Built-in Retina Display", DisplayKind::builtin};
  DisplayInfo plain{9, 2560, 1440, 1, false, false, std::nullopt, DisplayKind::external};
  DisplayInfo placeholder{3, 800, 600, 1, false, false, "  (null) ", DisplayKind::external};
  DisplayInfo padded{4, 1024, 768, 1, false, false, " Studio \t", DisplayKind::external};
  DisplayInfo sizeless{5, 0, 768, 1, false, false, "Gone", DisplayKind::external};
  struct Case {
    const char* name;
    bool loggedIn;
    std::vector<DisplayInfo> displays;
    bool screenRecording;
    Json expected;  // the members to check
  };
  const std::vector<Case> cases = {
      {"logged out", false, {retina}, true,
       {{"ok", false}, {"session", {{"loggedIn", false}}}, {"displays", Json::array()},
        {"error", "no graphical login session for this user"}}},
      {"logged in without a display", true, {}, true,
       {{"ok", false}, {"session", {{"loggedIn", true}}}, {"displays", Json::array()},
        {"error", "this session has no display attached"}}},
      {"two displays, no permission", true, {retina, plain}, false,
       {{"ok", true},
        {"screenRecording", false},
        {"displays", parseJson(R"([
           {"id":7,"width":1512,"height":982.5,"scale":2,"main":true,"asleep":true,"kind":"builtin",
            "name":"Built-in Retina Display"},
           {"id":9,"width":2560,"height":1440,"scale":1,"main":false,"asleep":false,"kind":"external"}])")}}},
      {"names trimmed, placeholders and sizeless displays left out", true, {placeholder, padded, sizeless}, true,
       {{"ok", true},
        {"displays", parseJson(R"([
           {"id":3,"width":800,"height":600,"scale":1,"main":false,"asleep":false,"kind":"external"},
           {"id":4,"width":1024,"height":768,"scale":1,"main":false,"asleep":false,"kind":"external","name":"Studio"}])")}}},
  };
  for (const auto& c : cases) {
    VirtualScene scene;
    scene.loggedIn = c.loggedIn;
    scene.displays = c.displays;
    scene.screenRecording = c.screenRecording;
    desktop->apply(scene);
    Json reply = StatusReply::current();
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(reply[key], value) << c.name << ": " << key;
    EXPECT_EQ(reply.contains("error"), c.expected.contains("error")) << c.name;
    EXPECT_FALSE(reply.contains("states")) << c.name;
    EXPECT_FALSE(reply.contains("console")) << c.name;
    EXPECT_FALSE(reply.contains("link")) << c.name;
  }
}

TEST_F(StatusReplyTest, ARunningTrackerAddsItsStatesAndConsole) {
  ManualClock clock(10.0, 5'000);
  auto tracker = std::make_shared<ScreenStateTracker>(clock);
  std::optional<ConsoleState> console;
  tracker->setInputs([&] { return ScreenStateInputs{true, true, 1, console}; });
  tracker->start();

  Json reply = StatusReply::current();
  EXPECT_EQ(reply["states"], Json::array());  // before the first refresh
  EXPECT_EQ(reply["console"], nullptr);

  clock.advance(0);
  reply = StatusReply::current();
  EXPECT_EQ(reply["states"], parseJson(R"([{"display":1,"main":true,"phase":"ready","since":5000}])"));
  EXPECT_EQ(reply["console"], nullptr);  // not known yet

  console = ConsoleState{true};
  clock.advance(0.5);
  EXPECT_EQ(StatusReply::current()["console"], parseJson(R"({"locked":true})"));
  tracker->stop();
  EXPECT_FALSE(StatusReply::current().contains("states"));
}

TEST_F(StatusReplyTest, PermissionRequestAsksForBothAndAnswersTheStateAfterwards) {
  desktop->virtualPermissions().setScreenRecording(false);
  desktop->virtualPermissions().setAccessibility(false);
  auto refused = request("POST", "/permissions/request");
  EXPECT_EQ(refused->status(), 200);
  EXPECT_EQ(refused->json(), parseJson(R"({"ok":true,"screenRecording":false,"accessibility":false})"));

  desktop->virtualPermissions().setGrantOnRequest(true);
  auto granted = request("POST", "/permissions/request");
  EXPECT_EQ(granted->json(), parseJson(R"({"ok":true,"screenRecording":true,"accessibility":true})"));
  EXPECT_EQ(desktop->virtualPermissions().requests().screenRecording, 2);
  EXPECT_EQ(desktop->virtualPermissions().requests().accessibility, 2);
}

}  // namespace
}  // namespace kelo
