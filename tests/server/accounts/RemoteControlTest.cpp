#include "server/accounts/RemoteControl.h"

#include "base/Log.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kelo {
namespace {

RemoteDevice device(const std::string& id, const std::string& name) {
  RemoteDevice d;
  d.id = id;
  d.name = name;
  return d;
}

class RemoteControlTest : public ::testing::Test {
 protected:
  RemoteControlTest() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      logs.emplace_back(line);
    });
    control.setLiftHeldButtons([this](const std::string& reason) { lifted.push_back(reason); });
    control.setPostEvent([this](const std::string& line) { events.push_back(line); });
    control.setOnChange([this](const std::optional<RemoteControl::Holder>& h) {
      changes.push_back(h ? h->id : "none");
    });
  }
  ~RemoteControlTest() override { Log::setSink(nullptr); }

  // The refusal of admitInput, or "admitted".
  std::string admit(const RemoteDevice* from) {
    try {
      control.admitInput(from);
      return "admitted";
    } catch (const HTTPError& error) {
      EXPECT_EQ(error.status, 409);
      return JsonWriter::compact(error.body());
    }
  }

  std::mutex mutex;
  std::vector<std::string> logs, lifted, events, changes;
  ManualClock clock{100.0, 1'700'000'000'000};
  RemoteControl control{clock};
  RemoteDevice phone = device("phone-0001", "Pixel");
  RemoteDevice tablet = device("tablet-0002", "iPad");
};

TEST_F(RemoteControlTest, AdmissionTable) {
  EXPECT_EQ(admit(nullptr), "admitted");
  EXPECT_EQ(admit(&phone),
            R"x({"error":"take control of the screen first (POST \/control)"})x");
  control.take(phone);
  EXPECT_EQ(admit(&phone), "admitted");
  const std::string byPhone =
      R"({"code":"controlled-elsewhere","controllerDevice":{"id":"phone-0001","name":"Pixel"},)"
      R"("error":"Pixel controls the screen"})";
  EXPECT_EQ(admit(nullptr), byPhone);
  EXPECT_EQ(admit(&tablet), byPhone);
}

TEST_F(RemoteControlTest, TakingAnnouncesOnceAndKeepsSinceOnARename) {
  control.take(phone);
  auto since = control.holder()->since;
  EXPECT_EQ(since, 1'700'000'000'000);
  clock.advance(5);
  control.take(device("phone-0001", "Pixel 8"));
  EXPECT_EQ(control.holder()->name, "Pixel 8");
  EXPECT_EQ(control.holder()->since, since);
  EXPECT_EQ(logs, (std::vector<std::string>{"remote: control taken by Pixel"}));
  EXPECT_EQ(changes, (std::vector<std::string>{"phone-0001"}));
  EXPECT_TRUE(lifted.empty());  // nobody held control before
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            R"({"control":{"controller":"remote","device":{"id":"phone-0001","name":"Pixel"},)"
            R"("since":1700000000000.0},"type":"control"})"
            "\n");
}

TEST_F(RemoteControlTest, ASecondDeviceTakesOverAndLiftsTheFirstOnesButtons) {
  int observed = 0;
  int token = control.observe([&](const std::optional<RemoteControl::Holder>&) { ++observed; });
  EXPECT_EQ(token, 1);
  control.take(phone);
  control.take(tablet);
  EXPECT_EQ(control.holder()->id, "tablet-0002");
  EXPECT_EQ(logs.back(), "remote: control taken by iPad");
  EXPECT_EQ(lifted, (std::vector<std::string>{"control taken by iPad"}));
  EXPECT_EQ(observed, 2);
  control.unobserve(token);
  control.releaseAny("remote access turned off");
  EXPECT_EQ(observed, 2);
}

TEST_F(RemoteControlTest, ReleaseOnlyByTheHolder) {
  control.take(phone);
  control.release(tablet);
  EXPECT_TRUE(control.holder());
  EXPECT_EQ(logs.size(), 1u);
  control.release(phone);
  EXPECT_FALSE(control.holder());
  EXPECT_EQ(logs.back(), "remote: control released by Pixel");
  EXPECT_EQ(events.back(), R"({"control":{"controller":"none"},"type":"control"})" "\n");
  EXPECT_EQ(lifted, (std::vector<std::string>{"control released by Pixel"}));
  EXPECT_FALSE(control.releaseAny("disconnected from the tray menu"));
}

TEST_F(RemoteControlTest, DeviceRemovedReleasesOnlyItsOwnControl) {
  control.take(phone);
  control.deviceRemoved("tablet-0002");
  EXPECT_TRUE(control.holder());
  control.deviceRemoved("phone-0001");
  EXPECT_FALSE(control.holder());
  EXPECT_EQ(logs.back(), "remote: the controlling device was removed");
}

TEST_F(RemoteControlTest, IdleControlIsGivenBackTenMinutesAfterTheLastInput) {
  control.take(phone);
  clock.advance(599);
  control.admitInput(&phone);  // postpones the release to 600 s after this input
  clock.advance(1.1);          // the first check finds recent activity and re-arms
  EXPECT_TRUE(control.holder());
  clock.advance(598.8);
  EXPECT_TRUE(control.holder());
  clock.advance(0.2);
  EXPECT_FALSE(control.holder());
  EXPECT_EQ(logs.back(), "remote: control idle for 10 min");
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(RemoteControlTest, ControlJson) {
  EXPECT_EQ(JsonWriter::compact(control.json()), R"({"controller":"none"})");
  EXPECT_EQ(RemoteControl::eventLine(control.json()),
            R"({"control":{"controller":"none"},"type":"control"})" "\n");
}

TEST(RemoteDeviceTest, JsonLeavesOutTheSecrets) {
  RemoteDevice d;
  d.id = "phone-0001";
  d.name = "Pixel";
  d.pairedAt = 1700000000123.5;
  d.tokenHash = std::string(64, 'a');
  d.linkKey = std::string(64, 'b');
  EXPECT_EQ(JsonWriter::compact(d.json()),
            R"({"id":"phone-0001","name":"Pixel","pairedAt":1700000000123.5})");
  d.lastSeenAt = 1700000001000.0;
  d.account = AccountGrant{"acc1", "dev1", 1700000000, 1800000000};
  EXPECT_EQ(JsonWriter::compact(d.json()),
            R"({"account":{"acc":"acc1","dev":"dev1","sx":1800000000,"tat":1700000000},)"
            R"("id":"phone-0001","lastSeenAt":1700000001000.0,"name":"Pixel",)"
            R"("pairedAt":1700000000123.5})");
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

TEST(RemoteControlRouteTest, ControlRequests) {
  Log::setSink([](std::string_view) {});
  ManualClock clock;
  RemoteControl control{clock};
  control.setLiftHeldButtons([](const std::string&) {});
  RemoteDevice phone;
  phone.id = "phone-0001";
  phone.name = "Pixel";
  struct Case {
    bool remote;
    const char* body;
    int status;  // 200: the reply
    const char* answer;
  } cases[] = {
      {false, R"({"controller":"user"})", 404, "POST /control is for paired devices (over the link)"},
      {true, "", 400, "controller must be \"user\" or \"none\""},
      {true, "{", 400, "controller must be \"user\" or \"none\""},
      {true, R"({"controller":"User"})", 400, "controller must be \"user\" or \"none\""},
      {true, R"({"controller":1})", 400, "controller must be \"user\" or \"none\""},
      {true, R"({"controller":"none"})", 200, R"({"control":{"controller":"none"},"ok":true})"},
      {true, R"({"controller":"user"})", 200,
       R"({"control":{"controller":"remote","device":{"id":"phone-0001","name":"Pixel"},"since":1700000000000.0},"ok":true})"},
      {true, R"({"controller":"none"})", 200, R"({"control":{"controller":"none"},"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      Json reply = control.control(c.remote ? &phone : nullptr, c.body);
      EXPECT_EQ(c.status, 200);
      EXPECT_EQ(JsonWriter::compact(reply), c.answer);
    } catch (const HTTPError& error) {
      EXPECT_EQ(error.status, c.status);
      EXPECT_EQ(error.message, c.answer);
    }
  }
  Log::setSink(nullptr);
}

}  // namespace
}  // namespace kelo
