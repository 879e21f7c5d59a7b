#include "app/status/RemoteStatus.h"
#include "app/status/ServiceStatus.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(ServiceStatus, ReadsTypedMembersAndTreatsOthersAsMissing) {
  struct Case {
    const char* json;
    ServiceStatus status;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"ok":true,"screenRecording":true,"accessibility":true})", {true, true, true, {}, false, {}}},
      {R"({"error":"this session has no display attached","ok":false})",
       {false, false, false, "this session has no display attached", false, {}}},
      {R"({"ok":1,"screenRecording":"yes","error":5,"automation":[]})", {}},
      {R"({"automation":{"active":true,"esc":true,"label":"Claude"}})", {false, false, false, {}, true, "Claude"}},
      {R"({"automation":{"active":true,"label":""}})", {false, false, false, {}, true, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceStatus::from(Json::parse(c.json)), c.status) << c.json;
}

TEST(RemoteStatus, DefaultsOfAnEmptyDocument) {
  RemoteStatus status = RemoteStatus::from(Json::object());
  EXPECT_EQ(status, RemoteStatus{});
  EXPECT_EQ(status.name, "this computer");
  EXPECT_EQ(status.directStatus, "off");
}

TEST(RemoteStatus, ReadsAWholeDocument) {
  Json document = Json::parse(R"({
    "enabled": true, "listening": true, "name": "Studio",
    "devices": [{"id": "d1", "name": "Ann's iPhone", "connected": true}, {"id": "d2"}, {"name": "no id"}, 7],
    "pairing": {"code": "123456", "url": "kelodesk://pair?x", "webUrl": "https://w/p#y", "expiresAt": 1700000060000},
    "control": {"device": {"id": "d1"}},
    "error": "relay refused",
    "direct": {"enabled": true, "status": "mapped", "address": "203.0.113.7", "port": 47820},
    "account": {"account": {"id": "a1", "name": ""},
                "pending": {"userCode": "ABCD-EFGH", "qr": "https://w/join#ABCDEFGH", "expiresAt": 1700000600000,
                            "state": "claimed",
                            "claimant": {"account": {"name": "Ann"}, "idp": {"name": "Mail"}, "by": "ann@example.test"}}},
    "terminal": {"enabled": true, "sessions": [{"device": {"name": "Ann's iPhone"}}, {}]}
  })");
  RemoteStatus expected;
  expected.enabled = true;
  expected.listening = true;
  expected.name = "Studio";
  expected.devices = {{"d1", "Ann's iPhone", true}, {"d2", "d2", false}};
  expected.pairing = RemoteStatus::Pairing{"123456", "kelodesk://pair?x", "https://w/p#y", 1700000060};
  expected.controller = RemoteStatus::Device{"d1", "d1", true};
  expected.error = "relay refused";
  expected.directEnabled = true;
  expected.directStatus = "mapped";
  expected.directAddress = "203.0.113.7:47820";
  expected.inAccount = true;
  expected.join = RemoteStatus::Join{"ABCD-EFGH", "https://w/join#ABCDEFGH", 1700000600, "claimed",
                                     "Ann", "Mail", "ann@example.test", std::nullopt};
  expected.terminalEnabled = true;
  expected.terminals = {"Ann's iPhone", "iPhone"};
  EXPECT_EQ(RemoteStatus::from(document), expected);
}

TEST(RemoteStatus, PartsThatNeedTheirKeyMembers) {
  struct Case {
    const char* json;
    std::function<bool(const RemoteStatus&)> holds;
    const char* what;
  };
  const Case cases[] = {
      {R"({"pairing":{"code":"1","expiresAt":5000}})",
       [](const RemoteStatus& s) { return s.pairing == RemoteStatus::Pairing{"1", "", std::nullopt, 5}; }, "no url"},
      {R"({"pairing":{"code":"1"}})", [](const RemoteStatus& s) { return !s.pairing; }, "no expiry"},
      {R"({"pairing":{"expiresAt":1}})", [](const RemoteStatus& s) { return !s.pairing; }, "no code"},
      {R"({"direct":{"status":"failed","address":"1.2.3.4","port":1}})",
       [](const RemoteStatus& s) { return !s.directAddress && s.directStatus == "failed"; }, "not mapped"},
      {R"({"direct":{"status":"mapped","address":"1.2.3.4"}})", [](const RemoteStatus& s) { return !s.directAddress; },
       "no port"},
      {R"({"direct":"mapped"})", [](const RemoteStatus& s) { return s.directStatus == "off"; }, "direct no object"},
      {R"({"account":{"account":{"name":"X"}}})", [](const RemoteStatus& s) { return !s.inAccount && s.accountName == "X"; },
       "account without id"},
      {R"({"account":{"pending":{"qr":"q"}}})", [](const RemoteStatus& s) { return !s.join; }, "join without code"},
      {R"({"account":{"pending":{"userCode":"C"}}})",
       [](const RemoteStatus& s) { return s.join == RemoteStatus::Join{"C", "", 0, "waiting", {}, {}, {}, {}}; },
       "join defaults"},
      {R"({"control":{"device":{"name":"n"}}})", [](const RemoteStatus& s) { return !s.controller; }, "controller without id"},
      {R"({"devices":{"id":"d"}})", [](const RemoteStatus& s) { return s.devices.empty(); }, "devices no array"},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.holds(RemoteStatus::from(Json::parse(c.json)))) << c.what;
}

}  // namespace
}  // namespace kelo
