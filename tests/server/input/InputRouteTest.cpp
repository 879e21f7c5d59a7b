#include "server/accounts/RemoteControl.h"
#include "server/host/routes/Router.h"
#include "server/host/state/ScreenHost.h"
#include "server/host/service/ScreenService.h"
#include "server/input/PointerHolds.h"
#include "server/video/cursor/DisplayPointerTracker.h"

#include "base/Log.h"
#include "platform/virtual/VirtualDesktop.h"
#include "support/RouteCall.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

namespace kelo {
namespace {

using platform::MouseEvent;
using platform::MouseKind;

struct Reply {
  int status = 0;
  Json body;
};

std::shared_ptr<const RemoteDevice> device(const std::string& id, const std::string& name) {
  auto d = std::make_shared<RemoteDevice>();
  d->id = id;
  d->name = name;
  return d;
}

Reply post(const std::string& path, const std::string& body, std::shared_ptr<const RemoteDevice> remote = nullptr) {
  HTTPRequest request;
  request.method = "POST";
  request.path = path;
  request.body = body;
  request.remote = std::move(remote);
  auto transport = callRoute(request);
  return {transport->status(), transport->json()};
}

// The move gate is one record for the whole process: each test numbers its moves from a base
// far above every earlier test's, so no earlier move makes one of them stale.
int64_t freshSeqBase() {
  static std::atomic<int64_t> next{1'000'000};
  return next.fetch_add(1'000'000);
}

std::vector<MouseEvent> mouseEvents(const platform::VirtualInputSink& sink) {
  std::vector<MouseEvent> out;
  for (const auto& record : sink.records()) {
    if (auto* mouse = std::get_if<MouseEvent>(&record.event)) out.push_back(*mouse);
  }
  return out;
}

class InputRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Platform::setCurrent(desktop); }
  void TearDown() override {
    RemoteControl::shared().releaseAny("test over");
    PointerHolds::shared().releaseAll("test over");
    platform::Platform::setCurrent(nullptr);
  }
  platform::VirtualInputSink& sink() { return desktop->virtualInput(); }

  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
  std::shared_ptr<const RemoteDevice> phone = device("phone-1", "Ana's phone");
  std::shared_ptr<const RemoteDevice> tablet = device("tablet-2", "Tablet");
};

TEST_F(InputRouteTest, AMoveToTheMiddlePutsThePointerAtTheDisplaysCentre) {
  Reply reply = post("/input", R"({"type":"move","x":0.5,"y":0.5})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Json({{"ok", true}}));
  EXPECT_EQ(sink().pointer(), (platform::GlobalPoint{960, 540}));
}

TEST_F(InputRouteTest, AClickPostsMoveDownUpWithItsPauses) {
  ASSERT_EQ(post("/input", R"({"type":"click","x":0.25,"y":0.5})").status, 200);
  auto records = sink().records();
  ASSERT_EQ(records.size(), 3u);
  std::vector<MouseKind> kinds;
  for (const auto& event : mouseEvents(sink())) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector<MouseKind>{MouseKind::moved, MouseKind::leftDown, MouseKind::leftUp}));
  EXPECT_GE(records[1].at - records[0].at, 0.010);
  EXPECT_GE(records[2].at - records[1].at, 0.015);
  EXPECT_EQ(std::get<MouseEvent>(records[2].event).point, (platform::GlobalPoint{480, 540}));
}

TEST_F(InputRouteTest, ErrorsOfTheRequestAndOfTheEvent) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"key","key":"F13"})", 400, "unknown key F13"},
           {R"({"type":"move","seq":-1,"x":"nope"})", 400, "invalid JSON body: \"x\" must be a number"},
           {R"({"type":"move","seq":-1})", 400, "seq must be a non-negative integer"},
           {R"({"type":"down"})", 400, "down needs x and y (0\u20261)"},
           {R"({"type":"move","display":9,"x":0.5,"y":0.5})", 404, "unknown display 9"},
       }) {
    Reply reply = post("/input", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body.value("error", ""), c.error) << c.body;
  }
  EXPECT_TRUE(sink().records().empty());
  EXPECT_EQ(PointerHolds::shared().count(), 0u);
}

TEST_F(InputRouteTest, StaleMovesAreDroppedBeforeValidationAndPermission) {
  int64_t base = freshSeqBase();
  auto move = [&](int64_t seq, const std::string& x = "0.5") {
    return post("/input", R"({"type":"move","y":0.5,"x":)" + x + R"(,"seq":)" + std::to_string(seq) + "}");
  };
  EXPECT_EQ(move(base + 10).body, Json({{"ok", true}}));
  desktop->virtualPermissions().setAccessibility(false);
  EXPECT_EQ(move(base + 9, "7").body, Json({{"ok", true}, {"stale", true}}));
  EXPECT_EQ(move(base + 8).body, Json({{"ok", true}, {"stale", true}}));
  desktop->virtualPermissions().setAccessibility(true);
  EXPECT_EQ(move(base + 11).body, Json({{"ok", true}}));
  // A client that restarted numbers from far below: a new run.
  EXPECT_EQ(move(base - 5000).body, Json({{"ok", true}}));
  EXPECT_EQ(mouseEvents(sink()).size(), 3u);
}

TEST_F(InputRouteTest, WithoutAccessibilityNothingIsPosted) {
  desktop->virtualPermissions().setAccessibility(false);
  Reply reply = post("/input", R"({"type":"click","x":0.5,"y":0.5})");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body.value("error", ""), "Accessibility permission is not granted to " + ScreenHost::appName());
  EXPECT_TRUE(sink().records().empty());
}

TEST_F(InputRouteTest, HeldButtonsFollowDownDragAndUp) {
  ASSERT_EQ(post("/input", R"({"type":"down","x":0.1,"y":0.2})").status, 200);
  EXPECT_EQ(PointerHolds::shared().count(), 1u);
  EXPECT_TRUE(sink().leftButtonDown());
  ASSERT_EQ(post("/input", R"({"type":"move","x":1.5,"y":0.3,"button":"left"})").status, 200);
  ASSERT_EQ(post("/input", R"({"type":"up","x":0.4,"y":0.3})").status, 200);
  EXPECT_EQ(PointerHolds::shared().count(), 0u);
  EXPECT_FALSE(sink().leftButtonDown());
}

// A pointer that stays where it is, so only the route's note can move the streamed cursor.
class StillPointer : public SystemPointerProbe {
 public:
  std::optional<platform::PointerLocation> location() override { return platform::PointerLocation{0, 0}; }
  std::optional<SystemCursorImage> cursorImage() override { return std::nullopt; }
};

TEST_F(InputRouteTest, TheStreamedCursorJumpsToTheInjectedPosition) {
  ManualClock clock;
  SerialQueue queue{"input-route-pointer"};
  StillPointer probe;
  auto tracker = std::make_shared<DisplayPointerTracker>(
      1, [] { return platform::Rect{0, 0, 1920, 1080}; }, probe, 1.0 / 120, 12, clock, &queue);
  tracker->start();
  ASSERT_TRUE(DisplayPointerTracker::anyRunning());
  ASSERT_EQ(post("/input", R"({"type":"move","x":0.25,"y":0.75})").status, 200);
  auto cursor = tracker->currentCursor().first;
  EXPECT_DOUBLE_EQ(cursor.x, 0.25);
  EXPECT_DOUBLE_EQ(cursor.y, 0.75);
  tracker->stop();
}

TEST_F(InputRouteTest, ControlDecidesWhichDeviceMayDrive) {
  Reply local = post("/control", R"({"controller":"user"})");
  EXPECT_EQ(local.status, 404);

  Reply before = post("/input", R"({"type":"move","x":0.5,"y":0.5})", phone);
  EXPECT_EQ(before.status, 409);
  EXPECT_EQ(before.body.value("error", ""), "take control of the screen first (POST /control)");

  Reply taken = post("/control", R"({"controller":"user"})", phone);
  ASSERT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body["control"]["controller"], "remote");
  EXPECT_EQ(taken.body["control"]["device"], Json({{"id", "phone-1"}, {"name", "Ana's phone"}}));

  EXPECT_EQ(post("/input", R"({"type":"move","x":0.5,"y":0.5})", phone).status, 200);
  Reply other = post("/input", R"({"type":"move","x":0.5,"y":0.5})", tablet);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body.value("error", ""), "Ana's phone controls the screen");
  EXPECT_EQ(other.body.value("code", ""), "controlled-elsewhere");
  EXPECT_EQ(post("/input", R"({"type":"move","x":0.5,"y":0.5})").status, 409);

  EXPECT_EQ(post("/control", R"({"controller":"none"})", phone).status, 200);
  EXPECT_EQ(post("/input", R"({"type":"move","x":0.5,"y":0.5})").status, 200);
  EXPECT_EQ(post("/control", R"({"controller":"me"})", phone).status, 400);
}

namespace fs = std::filesystem;

// The service with its local-user watch on the manual clock: a person's activity reaches the
// feed and holds link input off.
class InputServiceTest : public InputRouteTest {
 protected:
  void SetUp() override {
    InputRouteTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "kelo-input-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    Log::setSink([](std::string_view) {});
    ScreenService::Options options;
    options.clock = &clock;
    options.calibrateEncoder = false;
    service = std::make_shared<ScreenService>((folder / "k.sock").string(), std::nullopt, true, options);
    service->start();
    clock.advance(0);
  }
  void TearDown() override {
    service.reset();
    Log::setSink({});
    fs::remove_all(folder);
    InputRouteTest::TearDown();
  }
  std::vector<std::string> feed() {
    std::vector<std::string> out;
    for (const auto& posted : service->stateTracker()->posted(0)) out.push_back(posted.line);
    return out;
  }

  ManualClock clock{100.0, 1'700'000'000'000};
  fs::path folder;
  std::shared_ptr<ScreenService> service;
};

TEST_F(InputServiceTest, APersonAtTheComputerHoldsLinkInputOff) {
  ASSERT_TRUE(service->inputElsewhere());
  ASSERT_TRUE(service->inputElsewhere()->watching());
  ASSERT_EQ(post("/control", R"({"controller":"user"})", phone).status, 200);

  desktop->virtualInputWatch().inject(10, 0);  // a key pressed on the keyboard
  service->inputElsewhere()->waitForReports();

  Reply refused = post("/input", R"({"type":"click","x":0.5,"y":0.5})", phone);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body.value("error", ""), "someone else is using this computer (at the computer)");
  EXPECT_EQ(refused.body.value("code", ""), "input-elsewhere");
  // Lifting a held button is never held off, and a local client is not refused for a person.
  EXPECT_EQ(post("/input", R"({"type":"up","x":0.5,"y":0.5})", phone).status, 200);
  EXPECT_TRUE(sink().records().size() == 1u);

  clock.advance(2.0);
  EXPECT_EQ(post("/input", R"({"type":"move","x":0.5,"y":0.5})", phone).status, 200);

  auto lines = feed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0])["type"], "control");
  EXPECT_EQ(Json::parse(lines[0])["control"]["controller"], "remote");
  EXPECT_EQ(lines[1], R"({"at":1700000000000,"source":"hardware","type":"input-elsewhere"})"
                      "\n");
}

TEST_F(InputServiceTest, TheStatusReplyShowsControlAndTheWatch) {
  desktop->virtualInputWatch().inject(10, 0);
  service->inputElsewhere()->waitForReports();
  HTTPRequest request;
  request.method = "GET";
  request.path = "/status";
  auto transport = std::make_shared<CapturingTransport>();
  {
    Connection connection(transport);
    Router::handle(request, connection);
  }
  Json status = transport->json();
  EXPECT_EQ(status["control"], Json({{"controller", "none"}}));
  EXPECT_EQ(status["inputElsewhere"], Json({{"at", 1'700'000'000'000}, {"source", "hardware"}}));
  EXPECT_EQ(status["features"]["inputElsewhere"], true);
}

}  // namespace
}  // namespace kelo
