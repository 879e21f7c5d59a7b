#include "server/accounts/RemoteDevices.h"

#include "base/Crypto.h"
#include "base/Log.h"
#include "base/system/PrivateFile.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

namespace kelo {
namespace {

using PairError = RemoteDevices::PairError;
using Kind = PairError::Kind;
using Outcome = RemoteDevices::LinkCheck::Outcome;

const std::string badId = "device.id must be 8\u201364 of A\u2013Z a\u2013z 0\u20139 _ -";
const std::string keyA(64, 'a');
const std::string keyB(64, 'b');

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const PairError& e) {
    return e.name() + (e.kind() == Kind::badDevice ? std::string(": ") + e.what() : "");
  }
  return "no failure";
}

std::string deviceId(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "dev-%06d", n);
  return id;
}

class RemoteDevicesTest : public ::testing::Test {
 protected:
  RemoteDevicesTest() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      logs.emplace_back(line);
    });
  }
  ~RemoteDevicesTest() override { Log::setSink(nullptr); }

  std::unique_ptr<RemoteDevices> open() {
    auto devices = std::make_unique<RemoteDevices>(path, clock);
    devices->setOnChange([this] { ++changes; });
    return devices;
  }

  std::string pairWithCode(RemoteDevices& devices, const std::string& id, const std::string& name = "Phone") {
    auto code = devices.startPairing();
    return devices.pair(code.code, id, name, std::nullopt);
  }

  Json file() const { return parseJson(readFile(path)); }

  TempFolder home{"kelo-devices"};
  std::string path = home / "devices.json";
  ManualClock clock{100.0, 1'700'000'000'000};
  std::mutex mutex;
  std::vector<std::string> logs;
  int changes = 0;
};

TEST_F(RemoteDevicesTest, PairingByCodeGivesATokenKeptOnlyAsItsHash) {
  auto devices = open();
  auto code = devices->startPairing();
  EXPECT_EQ(code.code.size(), 22u);
  EXPECT_EQ(code.expiresAt, 1'700'000'000'000.0 + 300'000);
  EXPECT_EQ(changes, 1);
  std::string token = devices->pair(code.code, "phone-0001", "  Pixel\r\n 8 ", std::nullopt);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(devices->pairingCode(), std::nullopt) << "one code admits one device";

  std::string text = readFile(path);
  EXPECT_EQ(text.find(token), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json saved = parseJson(text);
  EXPECT_EQ(saved["version"], 1);
  ASSERT_EQ(saved["devices"].size(), 1u);
  const Json& entry = saved["devices"][0];
  EXPECT_EQ(entry["id"], "phone-0001");
  EXPECT_EQ(entry["name"], "Pixel 8");
  EXPECT_EQ(entry["tokenHash"], crypto::sha256Hex(token));
  EXPECT_TRUE(std::regex_match(entry["tokenHash"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(entry["pairedAt"], 1'700'000'000'000.0);
  EXPECT_EQ(entry["lastSeenAt"], 1'700'000'000'000.0);
  EXPECT_FALSE(entry.contains("linkKey"));
  EXPECT_FALSE(entry.contains("account"));
  EXPECT_TRUE(devices->isPaired("phone-0001"));

  // A second registry reads back what the first wrote.
  EXPECT_EQ(open()->list(), devices->list());
}

TEST_F(RemoteDevicesTest, RefusedPairingsAndTheirCodes) {
  auto devices = open();
  auto code = devices->startPairing();
  EXPECT_EQ(failureOf([&] { devices->pair(code.code, "abc", "X", std::nullopt); }), "badDevice: " + badId);
  EXPECT_EQ(failureOf([&] { devices->pair(code.code, "bad id with blanks", "X", std::nullopt); }),
            "badDevice: " + badId);
  int before = changes;
  EXPECT_EQ(failureOf([&] { devices->pair("nope", "phone-0001", "X", std::nullopt); }), "badCode");
  EXPECT_EQ(changes, before + 1) << "a wrong code is announced";
  EXPECT_TRUE(devices->pairingCode()) << "one wrong code leaves the code live";

  devices->stopPairing();
  before = changes;
  EXPECT_EQ(failureOf([&] { devices->pair(code.code, "phone-0001", "X", std::nullopt); }), "badCode");
  EXPECT_EQ(changes, before + 1) << "an attempt without a code is announced too";
  devices->stopPairing();
  EXPECT_EQ(changes, before + 1) << "stopping without a code is silent";
  EXPECT_TRUE(devices->isEmpty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RemoteDevicesTest, TenWrongCodesDropTheCode) {
  auto devices = open();
  auto code = devices->startPairing();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(failureOf([&] { devices->pair("wrong", "phone-0001", "X", {}); }), "badCode");
  EXPECT_TRUE(devices->pairingCode());
  EXPECT_EQ(failureOf([&] { devices->pair("wrong", "phone-0001", "X", {}); }), "badCode");
  EXPECT_EQ(devices->pairingCode(), std::nullopt);
  EXPECT_EQ(failureOf([&] { devices->pair(code.code, "phone-0001", "X", {}); }), "badCode");

  // A new code counts from 0; a successful pairing does not reset the count.
  code = devices->startPairing();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(failureOf([&] { devices->pair("wrong", "phone-0001", "X", {}); }), "badCode");
  EXPECT_NO_THROW(devices->pair(code.code, "phone-0001", "X", {}));
}

TEST_F(RemoteDevicesTest, TheCodeLivesThreeHundredSeconds) {
  auto devices = open();
  auto code = devices->startPairing();
  clock.advance(299.999);
  EXPECT_EQ(devices->pairingCode(), code);
  clock.advance(0.001);
  EXPECT_EQ(devices->pairingCode(), std::nullopt);
  EXPECT_EQ(failureOf([&] { devices->pair(code.code, "phone-0001", "X", {}); }), "badCode");
}

TEST_F(RemoteDevicesTest, RepairingReplacesAndThirtyTwoIsTheLimit) {
  auto devices = open();
  std::string oldToken = pairWithCode(*devices, "phone-0001", "Old");
  for (int i = 1; i < 32; ++i) pairWithCode(*devices, deviceId(i));
  std::string newToken = pairWithCode(*devices, "phone-0001", "New");
  auto list = devices->list();
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.back().id, "phone-0001");
  EXPECT_EQ(list.back().name, "New");
  EXPECT_EQ(devices->authenticate(oldToken), std::nullopt);
  EXPECT_TRUE(devices->authenticate(newToken));

  auto code = devices->startPairing();
  std::string before = readFile(path);
  int changesBefore = changes;
  EXPECT_EQ(failureOf([&] { devices->pair(code.code, deviceId(99), "X", {}); }), "full");
  EXPECT_EQ(devices->pairingCode(), code) << "the code stays live";
  EXPECT_EQ(devices->list(), list);
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(changes, changesBefore);
}

TEST_F(RemoteDevicesTest, Invites) {
  auto devices = open();
  EXPECT_EQ(failureOf([&] { devices->invite("short", keyA); }), "badDevice: " + badId);
  EXPECT_EQ(failureOf([&] { devices->invite("phone-0001", "dtls-sha256:" + keyA); }),
            "badDevice: linkKey must be 64 hex digits");
  auto invite = devices->invite("phone-0001", std::string(64, 'A'));
  EXPECT_EQ(invite.code.size(), 22u);
  EXPECT_EQ(invite.expiresAt, 1'700'000'000'000.0 + 600'000);
  int before = changes;
  for (auto [id, key] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"phone-0002", keyA}, {"phone-0001", std::nullopt}, {"phone-0001", keyB}}) {
    EXPECT_EQ(failureOf([&, &id = id, &key = key] { devices->pair(invite.code, id, "X", key); }), "badCode") << id;
  }
  EXPECT_EQ(changes, before) << "a misfitting invite is not announced";
  std::string token = devices->pair(invite.code, "phone-0001", "X", keyA);
  EXPECT_EQ(devices->list().back().linkKey, keyA);
  EXPECT_EQ(devices->authenticateLink(token, keyA).outcome, Outcome::accepted);
  EXPECT_EQ(failureOf([&] { devices->pair(invite.code, "phone-0001", "X", keyA); }), "badCode") << "used up";

  // Eight live invites at most; a newer invite for the same device replaces its older one.
  for (int i = 0; i < 8; ++i) devices->invite(deviceId(i), keyA);
  EXPECT_EQ(failureOf([&] { devices->invite(deviceId(8), keyA); }), "full");
  EXPECT_NO_THROW(devices->invite(deviceId(0), keyB));
  clock.advance(600);
  EXPECT_NO_THROW(devices->invite(deviceId(8), keyA)) << "expired invites make room";
}

TEST_F(RemoteDevicesTest, AnExpiredInviteCountsAsAWrongCode) {
  auto devices = open();
  auto invite = devices->invite("phone-0001", keyA);
  clock.advance(600);
  devices->startPairing();
  for (int i = 0; i < 9; ++i) devices->invite(deviceId(i % 8), keyA);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(failureOf([&] { devices->pair(invite.code, "phone-0001", "X", keyA); }), "badCode");
  EXPECT_EQ(devices->pairingCode(), std::nullopt);
}

TEST_F(RemoteDevicesTest, AccountAdmission) {
  auto devices = open();
  AccountGrant grant{"acc-1", "dev-1", 1'699'999'000, 1'700'003'600};
  EXPECT_EQ(failureOf([&] { devices->admit("x", "X", keyA, grant); }), "badDevice: " + badId);
  const std::string badKey =
      "badDevice: the link key must be 64 hex digits, or a browser's dtls-sha256: and 64 hex digits";
  EXPECT_EQ(failureOf([&] { devices->admit("browser-01", "X", "dtls-sha256:" + keyA.substr(1), grant); }), badKey);
  EXPECT_EQ(failureOf([&] { devices->admit("browser-01", "X", std::string(64, 'g'), grant); }), badKey);

  std::string token = devices->admit("browser-01", "Browser", "DTLS-SHA256:" + std::string(64, 'C'), grant);
  EXPECT_EQ(token.size(), 43u);
  auto list = devices->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].linkKey, "dtls-sha256:" + std::string(64, 'c'));
  EXPECT_EQ(list[0].account, grant);
  EXPECT_FALSE(devices->isPaired("browser-01"));
  EXPECT_EQ(file()["devices"][0]["account"], grant.json());

  // The same account device is replaced; a code-paired phone or another account's device
  // with the id is not taken over.
  std::string again = devices->admit("browser-01", "Browser", keyA, grant);
  EXPECT_EQ(devices->authenticate(token), std::nullopt);
  EXPECT_TRUE(devices->authenticate(again));
  pairWithCode(*devices, "phone-0001");
  EXPECT_EQ(failureOf([&] { devices->admit("phone-0001", "X", keyA, grant); }), "badDevice: this device id is taken");
  EXPECT_EQ(failureOf([&] { devices->admit("browser-01", "X", keyA, {"acc-2", "dev-1", 0, 1'800'000'000}); }),
            "badDevice: this device id is taken");
  EXPECT_TRUE(devices->isPaired("phone-0001"));

  for (int i = 2; i < 32; ++i) pairWithCode(*devices, deviceId(i));
  EXPECT_NO_THROW(devices->admit("browser-01", "Browser", keyA, grant)) << "replacing fits in 32";
  auto full = devices->list();
  EXPECT_EQ(failureOf([&] { devices->admit("browser-02", "X", keyA, {"acc-1", "dev-2", 0, 1'800'000'000}); }),
            "full");
  EXPECT_EQ(devices->list(), full);
}

TEST_F(RemoteDevicesTest, TokensGrantsAndLastSeen) {
  auto devices = open();
  AccountGrant grant{"acc-1", "dev-1", 1'699'999'000, 1'700'000'100};
  std::string accountToken = devices->admit("browser-01", "Browser", keyA, grant);
  std::string token = pairWithCode(*devices, "phone-0001");
  EXPECT_EQ(devices->authenticate("nope"), std::nullopt);

  clock.advance(3599);
  std::string before = readFile(path);
  auto seen = devices->authenticate(token);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->lastSeenAt, 1'700'000'000'000.0 + 3'599'000);
  EXPECT_EQ(readFile(path), before) << "a stamp under an hour stays in memory";
  clock.advance(3600);
  devices->authenticate(token);
  EXPECT_EQ(file()["devices"][1]["lastSeenAt"], 1'700'000'000'000.0 + 7'199'000);

  // Past its end the grant lets nobody in, even before it is pruned.
  EXPECT_EQ(devices->authenticate(accountToken), std::nullopt);
  EXPECT_EQ(devices->list().size(), 2u);
}

TEST_F(RemoteDevicesTest, LinkKeysArePinnedOnFirstUse) {
  auto devices = open();
  std::string token = pairWithCode(*devices, "phone-0001");
  auto first = devices->authenticateLink(token, std::string(64, 'A'));
  EXPECT_EQ(first.name(), "accepted");
  ASSERT_TRUE(first.device);
  EXPECT_EQ(first.device->linkKey, keyA);
  EXPECT_EQ(file()["devices"][0]["linkKey"], keyA);
  EXPECT_EQ(devices->authenticateLink(token, keyA).outcome, Outcome::accepted);
  auto other = devices->authenticateLink(token, keyB);
  EXPECT_EQ(other.name(), "otherKey");
  EXPECT_EQ(other.device->id, "phone-0001");
  auto unknown = devices->authenticateLink("nope", keyA);
  EXPECT_EQ(unknown.name(), "unknownToken");
  EXPECT_EQ(unknown.device, std::nullopt);
}

TEST_F(RemoteDevicesTest, PruneAndRemove) {
  auto devices = open();
  devices->admit("browser-01", "A", keyA, {"acc-1", "keep", 0, 1'800'000'000});
  devices->admit("browser-02", "B", keyA, {"acc-1", "drop", 0, 1'800'000'000});
  devices->admit("browser-03", "C", keyA, {"acc-1", "keep", 0, 1'700'000'000});  // ends now
  pairWithCode(*devices, "phone-0001");
  int before = changes;
  EXPECT_EQ(devices->prune([](const AccountGrant& g) { return g.dev == "keep"; }), 2u);
  EXPECT_EQ(changes, before + 1);
  auto list = devices->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "browser-01");
  EXPECT_EQ(list[1].id, "phone-0001");
  EXPECT_EQ(devices->prune([](const AccountGrant&) { return true; }), 0u);
  EXPECT_EQ(changes, before + 1);
  EXPECT_TRUE(devices->remove("phone-0001"));
  EXPECT_FALSE(devices->remove("phone-0001"));
  EXPECT_EQ(changes, before + 2);
  EXPECT_EQ(file()["devices"].size(), 1u);
}

TEST(RemoteDevicesNames, CleanName) {
  struct Case {
    std::string name;
    std::string clean;
  } cases[] = {
      {"  Ada's Phone  ", "Ada's Phone"},
      {" Ada\r\nPhone ", "AdaPhone"},
      {"\t\u00a0Tab\u2003", "Tab"},
      {"", "iPhone"},
      {"   ", "iPhone"},
      {"\r\n\n\u2028\u0085", "iPhone"},
      {std::string("Nul\0Name", 8), "NulName"},
      {std::string(70, 'x'), std::string(64, 'x')},
      // Characters, not bytes: 65 flags of two scalars each keep 64 flags.
      {[] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "\U0001F1EB\U0001F1F7";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\U0001F1EB\U0001F1F7";
         return s;
       }()},
      {"caf\xc3", "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteDevices::cleanName(c.name), c.clean) << c.name;
}

TEST(RemoteDevicesNames, ValidIdAndConstantTimeEqual) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"abcdefgh", true},  {"abcdefg", false},         {std::string(64, 'Z'), true}, {std::string(65, 'Z'), false},
      {"A-z_0-9-", true},  {"phone 0001", false},      {"phone.0001", false},        {"ph\u00f6ne-0001", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteDevices::validId(c.id), c.valid) << c.id;
  EXPECT_TRUE(RemoteDevices::constantTimeEqual("", ""));
  EXPECT_TRUE(RemoteDevices::constantTimeEqual("code", "code"));
  EXPECT_FALSE(RemoteDevices::constantTimeEqual("code", "codE"));
  EXPECT_FALSE(RemoteDevices::constantTimeEqual("code", "code2"));
  EXPECT_EQ(RemoteDevices::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RemoteDevicesFile, ReadingTable) {
  const std::string h64(64, 'f');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<std::string>> ids;  // none: the text is unusable as a whole
  } cases[] = {
      {"two devices", R"({"devices":[{"id":"a","tokenHash":")" + h64 + R"(","pairedAt":1},{"id":"b","tokenHash":")" +
                          h64 + R"(","pairedAt":2}]})",
       std::vector<std::string>{"a", "b"}},
      {"63-character hash", R"({"devices":[{"id":"a","tokenHash":")" + h64.substr(1) + R"(","pairedAt":1}]})",
       std::vector<std::string>{}},
      {"id not a string", R"({"devices":[{"id":7,"tokenHash":")" + h64 + R"(","pairedAt":1}]})",
       std::vector<std::string>{}},
      {"pairedAt a string", R"({"devices":[{"id":"a","tokenHash":")" + h64 + R"(","pairedAt":"1"}]})",
       std::vector<std::string>{}},
      {"account without sx",
       R"({"devices":[{"id":"a","tokenHash":")" + h64 + R"(","pairedAt":1,"account":{"acc":"x","dev":"y","tat":1}}]})",
       std::vector<std::string>{}},
      {"account with a fractional time",
       R"({"devices":[{"id":"a","tokenHash":")" + h64 +
           R"(","pairedAt":1,"account":{"acc":"x","dev":"y","tat":1,"sx":1.5}}]})",
       std::vector<std::string>{}},
      {"no version is fine", R"({"version":9,"devices":[]})", std::vector<std::string>{}},
      {"a number among the devices", R"({"devices":[1]})", std::nullopt},
      {"devices not an array", R"({"devices":{}})", std::nullopt},
      {"no devices", R"({"version":1})", std::nullopt},
      {"an array", R"([])", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto devices = RemoteDevices::parseFile(c.text);
    ASSERT_EQ(devices.has_value(), c.ids.has_value()) << c.name;
    if (!devices) continue;
    std::vector<std::string> ids;
    for (const auto& d : *devices) ids.push_back(d.id);
    EXPECT_EQ(ids, *c.ids) << c.name;
  }
}

TEST(RemoteDevicesFile, OptionalMembersAndTimes) {
  auto devices = RemoteDevices::parseFile(R"({"devices":[{"id":"phone-0001","tokenHash":")" + std::string(64, 'e') +
                                          R"(","pairedAt":1700000000000,"lastSeenAt":"x","name":5,"linkKey":1}]})");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  const RemoteDevice& d = (*devices)[0];
  EXPECT_EQ(d.name, "phone-0001");
  EXPECT_EQ(d.pairedAt, 1'700'000'000'000.0);  // 14 November 2023, 22:13:20 UTC
  EXPECT_EQ(d.lastSeenAt, std::nullopt);
  EXPECT_EQ(d.linkKey, std::nullopt);
  // What is written reads back the same.
  EXPECT_EQ(RemoteDevices::parseFile(RemoteDevices::fileText(*devices)), devices);
}

TEST_F(RemoteDevicesTest, AnUnreadableFileIsMovedAsideBeforeAnySave) {
  writePrivateFileAtomically(path, "{");
  writePrivateFileAtomically(path + ".bad", "older");
  auto devices = open();
  EXPECT_TRUE(devices->isEmpty());
  EXPECT_EQ(readFile(path + ".bad"), "older");
  EXPECT_EQ(readFile(path + ".bad.2"), "{");
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "remote: cannot read " + path + " (not a devices file); moved it to " + path +
                         ".bad.2 and started with no devices");
  pairWithCode(*devices, "phone-0001");
  EXPECT_EQ(file()["devices"].size(), 1u);
}

TEST_F(RemoteDevicesTest, AFileThatCannotBeMovedIsNeverSavedOver) {
  // A file of the kernel's: readable, no devices file, and nobody may move it, not even root.
  const std::string kernelFile = "/proc/version";
  RemoteDevices devices(kernelFile, clock);
  ASSERT_EQ(logs.size(), 1u);
  std::smatch why;
  ASSERT_TRUE(std::regex_match(logs[0], why,
                               std::regex("remote: cannot read /proc/version \\(not a devices file\\) nor move it "
                                          "aside \\((.+)\\); paired devices will not be saved over it")))
      << logs[0];
  auto code = devices.startPairing();
  EXPECT_NO_THROW(devices.pair(code.code, "phone-0001", "X", {}));
  EXPECT_EQ(logs.back(), "remote: not saving /proc/version: it could not be read (not a devices file) nor moved aside (" +
                             why[1].str() + ")");
  EXPECT_EQ(devices.list().size(), 1u) << "the device is kept in memory";
}

TEST_F(RemoteDevicesTest, AFailedSaveIsLoggedAndMemoryKept) {
  std::string nowhere = home / "missing/devices.json";
  RemoteDevices devices(nowhere, clock);
  EXPECT_TRUE(logs.empty()) << "a missing file is an empty registry";
  auto code = devices.startPairing();
  std::string token = devices.pair(code.code, "phone-0001", "X", {});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "remote: cannot write " + nowhere + ": No such file or directory");
  EXPECT_TRUE(devices.authenticate(token));
}

}  // namespace
}  // namespace kelo
