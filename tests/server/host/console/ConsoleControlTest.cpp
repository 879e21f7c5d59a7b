#include "server/host/console/ConsoleControl.h"

#include "base/Log.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/http/HTTPError.h"
#include "server/host/routes/Router.h"
#include "support/RouteCall.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kelo {
namespace {

// A scripted console: time moves only when the flow sleeps, and `onSleep` lets a test change
// the console at a chosen moment.
struct FakeConsole {
  double time = 100;
  bool onConsole = true;
  std::optional<bool> locked = true;
  bool asleep = false;
  bool trusted = true;
  bool canLockNow = true;
  std::optional<FailedLogins> failed = FailedLogins{0, 0};
  std::vector<std::string> actions;
  std::vector<std::u16string> typed;
  std::function<void(FakeConsole&)> onSleep;
  std::function<void(FakeConsole&)> onReturn;

  ConsoleSystem system() {
    ConsoleSystem s;
    s.onConsole = [this] { return onConsole; };
    s.locked = [this] { return locked; };
    s.displayAsleep = [this] { return asleep; };
    s.wake = [this] { actions.push_back("wake"); };
    s.canPostInput = [this] { return trusted; };
    s.clickLockScreen = [this] { actions.push_back("click"); };
    s.typeCharacter = [this](const uint16_t* units, size_t count) {
      typed.emplace_back(units, units + count);
    };
    s.pressReturn = [this] {
      actions.push_back("return");
      if (onReturn) onReturn(*this);
    };
    s.failedLogins = [this] { return failed; };
    s.lockImmediately = [this] {
      actions.push_back("lockNow");
      return canLockNow;
    };
    s.pressLockKeys = [this] { actions.push_back("keys"); };
    s.sleep = [this](double seconds) {
      time += std::max(seconds, 0.0);
      if (onSleep) onSleep(*this);
    };
    s.now = [this] { return time; };
    return s;
  }
};

SecretUnits secret(std::u16string_view units) {
  SecretUnits out(units.size());
  for (char16_t unit : units) out.append(unit);
  return out;
}

class ConsoleControlTest : public ::testing::Test {
 protected:
  ConsoleControlTest() {
    Log::setSink([this](std::string_view line) { logs.emplace_back(line); });
  }
  ~ConsoleControlTest() override { Log::setSink({}); }

  ConsoleControl::Result unlock(std::u16string_view password) {
    ConsoleControl control(console.system(), [this](ConsoleState state) { settled.push_back(state); });
    return control.unlock(secret(password));
  }
  ConsoleControl::Result lock() {
    ConsoleControl control(console.system(), [this](ConsoleState state) { settled.push_back(state); });
    return control.lock();
  }

  FakeConsole console;
  std::vector<ConsoleState> settled;
  std::vector<std::string> logs;
};

using Result = ConsoleControl::Result;

TEST_F(ConsoleControlTest, ResultJson) {
  EXPECT_EQ(JsonWriter::compact(Result::done().json("unlocked")), R"({"ok":true,"unlocked":true})");
  EXPECT_EQ(JsonWriter::compact(Result::already().json("unlocked")), R"({"already":true,"ok":true,"unlocked":true})");
  EXPECT_EQ(JsonWriter::compact(Result::failed("timeout").json("locked")),
            R"({"locked":false,"ok":false,"reason":"timeout"})");
}

TEST_F(ConsoleControlTest, AnUnlockedConsoleIsLeftAloneEvenWithoutPermission) {
  console.locked = false;
  console.trusted = false;
  EXPECT_EQ(unlock(u"pw"), Result::already());
  EXPECT_TRUE(console.actions.empty());
  console.locked.reset();
  EXPECT_EQ(unlock(u"pw"), Result::failed("not-console"));
  console.locked = true;
  console.onConsole = false;
  EXPECT_EQ(unlock(u"pw"), Result::failed("not-console"));
}

TEST_F(ConsoleControlTest, WithoutPermissionALockedConsoleIs403) {
  console.trusted = false;
  try {
    unlock(u"pw");
    FAIL() << "no error";
  } catch (const HTTPError& failure) {
    EXPECT_EQ(failure.status, 403);
    EXPECT_EQ(failure.message.rfind("Accessibility permission is not granted to ", 0), 0u);
  }
}

TEST_F(ConsoleControlTest, TheRightPasswordIsTypedByCharacterAndUnlocks) {
  console.onReturn = [](FakeConsole& c) { c.locked = false; };
  // An emoji is one character of two units; a lone high surrogate at the end goes alone.
  EXPECT_EQ(unlock(u"a\U0001F600b\xD800"), Result::done());
  EXPECT_EQ(console.typed, (std::vector<std::u16string>{u"a", u"\U0001F600", u"b", u"\xD800"}));
  EXPECT_EQ(console.actions, (std::vector<std::string>{"wake", "click", "return"}));
  EXPECT_EQ(settled, std::vector<ConsoleState>{ConsoleState{false}});
  // 1.3 s after the click, 4 × 0.02 s of typing and one 0.1 s look.
  EXPECT_EQ(logs.back(), "console: unlocked in 1.5 s");
}

TEST_F(ConsoleControlTest, ASleepingDisplayThatDoesNotWakeTypesNothing) {
  console.asleep = true;
  EXPECT_EQ(unlock(u"pw"), Result::failed("display-asleep"));
  EXPECT_TRUE(console.typed.empty());
  EXPECT_EQ(logs.back(), "console: unlock: the display did not wake in 3 s; nothing typed");
}

TEST_F(ConsoleControlTest, UnlockedWhileTypingStopsWithoutReturn) {
  console.onSleep = [](FakeConsole& c) {
    if (c.typed.size() == 2) c.locked = false;
  };
  EXPECT_EQ(unlock(u"abcd"), Result::already());
  EXPECT_EQ(console.typed.size(), 2u);
  EXPECT_EQ(logs.back(), "console: unlock: unlocked meanwhile, stopped (2 character(s) in, no Return)");
  EXPECT_EQ(settled, std::vector<ConsoleState>{ConsoleState{false}});
}

TEST_F(ConsoleControlTest, StillLockedAfterReturn) {
  struct Case {
    std::function<void(FakeConsole&)> setup;
    std::string reason;
    std::string log;
  };
  for (const Case& c : std::vector<Case>{
           {[](FakeConsole& f) { f.onReturn = [](FakeConsole& g) { g.failed = FailedLogins{1, 5}; }; },
            "wrong-password", "console: unlock: wrong password (the failed-login count moved); not retried"},
           {[](FakeConsole&) {}, "timeout", "console: unlock: still locked after 5 s (timeout); not retried"},
           {[](FakeConsole& f) { f.failed.reset(); }, "wrong-password",
            "console: unlock: still locked after 5 s (wrong-password); not retried"},
       }) {
    console = FakeConsole{};
    c.setup(console);
    EXPECT_EQ(unlock(u"pw"), Result::failed(c.reason));
    EXPECT_EQ(logs.back(), c.log);
  }
  EXPECT_TRUE(settled.empty());
}

TEST_F(ConsoleControlTest, Lock) {
  EXPECT_EQ(lock(), Result::already());
  console.locked = false;
  console.canLockNow = false;
  console.trusted = false;
  EXPECT_EQ(lock(), Result::failed("no-permission"));

  console = FakeConsole{};
  console.locked = false;
  console.onSleep = [](FakeConsole& c) { c.locked = true; };
  EXPECT_EQ(lock(), Result::done());
  EXPECT_EQ(logs.back(), "console: locked in 0.1 s");
  EXPECT_EQ(settled, std::vector<ConsoleState>{ConsoleState{true}});

  // The immediate lock did nothing: the shortcut after 1 s, then give up at 3 s.
  console = FakeConsole{};
  console.locked = false;
  EXPECT_EQ(lock(), Result::failed("timeout"));
  EXPECT_EQ(console.actions, (std::vector<std::string>{"lockNow", "keys"}));
  EXPECT_EQ(logs.back(), "console: lock: still unlocked after 3 s");
}

// The routes against the virtual desktop's lock screen, which takes the scene's password.
class ConsoleRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSink([](std::string_view) {});
    platform::VirtualScene scene;
    scene.consoleLocked = true;
    scene.consolePassword = u"s3cr\u00e9t";
    desktop = std::make_shared<platform::VirtualDesktop>(scene);
    platform::Platform::setCurrent(desktop);
  }
  void TearDown() override {
    platform::Platform::setCurrent(nullptr);
    Log::setSink({});
  }
  Json post(const std::string& path, const std::string& body, int& status) {
    std::string left;
    return post(path, body, status, left);
  }
  // `left` is what the request's body holds once the route has returned.
  Json post(const std::string& path, const std::string& body, int& status, std::string& left) {
    HTTPRequest request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    auto transport = callRoute(request);
    status = transport->status();
    left = request.body;
    return transport->json();
  }
  std::shared_ptr<platform::VirtualDesktop> desktop;
};

TEST_F(ConsoleRouteTest, AWrongThenTheRightPassword) {
  int status = 0;
  EXPECT_EQ(post("/console/unlock", R"({"password":"guess"})", status),
            Json({{"ok", false}, {"unlocked", false}, {"reason", "wrong-password"}}));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(desktop->virtualConsole().locked(), true);

  EXPECT_EQ(post("/console/unlock", R"({"password":"s3cr\u00e9t"})", status), Json({{"ok", true}, {"unlocked", true}}));
  EXPECT_EQ(desktop->virtualConsole().locked(), false);
  // The lock screen took the characters: neither the field nor the recording holds them.
  EXPECT_TRUE(desktop->virtualInput().fieldText().empty());
  for (const auto& record : desktop->virtualInput().records()) {
    EXPECT_FALSE(platform::VirtualInputSink::json(record).contains("text"));
  }

  EXPECT_EQ(post("/console/unlock", R"({"password":"x"})", status),
            Json({{"ok", true}, {"unlocked", true}, {"already", true}}));
  EXPECT_EQ(post("/console/unlock", R"({"password":""})", status).value("error", "").empty(), false);
  EXPECT_EQ(status, 400);
}

TEST_F(ConsoleRouteTest, TheRawBodyIsWipedOnceThePasswordIsRead) {
  int status = 0;
  std::string left = "unset";
  EXPECT_EQ(post("/console/unlock", R"({"password":"s3cr\u00e9t"})", status, left),
            Json({{"ok", true}, {"unlocked", true}}));
  EXPECT_EQ(left, "");
  left = "unset";
  EXPECT_EQ(post("/console/unlock", R"({"password":1})", status, left).value("error", ""),
            "password must be a string");
  EXPECT_EQ(left, "");
}

TEST_F(ConsoleRouteTest, LockAndNoConsole) {
  int status = 0;
  desktop->virtualConsole().setLocked(false);
  EXPECT_EQ(post("/console/lock", "", status), Json({{"ok", true}, {"locked", true}}));
  EXPECT_EQ(desktop->virtualConsole().locked(), true);
  desktop->virtualConsole().setOnConsole(false);
  EXPECT_EQ(post("/console/lock", "", status), Json({{"ok", false}, {"locked", false}, {"reason", "not-console"}}));
  EXPECT_EQ(post("/console/unlock", R"({"password":"pw"})", status),
            Json({{"ok", false}, {"unlocked", false}, {"reason", "not-console"}}));
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace kelo
