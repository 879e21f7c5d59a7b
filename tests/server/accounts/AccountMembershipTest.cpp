#include "server/accounts/AccountMembership.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/Log.h"
#include "base/system/PrivateFile.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

namespace kelo {
namespace {

using Record = AccountMembership::Record;
using Key = AccountMembership::Key;

const std::string keyX = base64UrlEncode(std::string(32, '\x07'));
const std::string linkHex(64, 'c');

Json validKey(const std::string& kid = "k1") {
  return {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", keyX}, {"kid", kid}, {"alg", "EdDSA"}, {"use", "sig"}};
}

Json validFile() {
  return {{"v", 1},
          {"server", "https://accounts.example"},
          {"keys", Json::array({validKey()})},
          {"account", {{"id", "a_0123456789"}, {"name", "Home"}}},
          {"linkId", linkHex},
          {"joinedAt", 1'700'000'000'000.0},
          {"since", 1'699'999'999'000.0},
          {"synced", true},
          {"revocations", {{"version", 3}, {"devices", {{{"id", "d1"}, {"at", 5}}}}, {"disabled", nullptr}}}};
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class AccountMembershipTest : public ::testing::Test {
 protected:
  AccountMembershipTest() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(mutex);
      logs.emplace_back(line);
    });
  }
  ~AccountMembershipTest() override { Log::setSink(nullptr); }

  std::unique_ptr<AccountMembership> open() {
    return std::make_unique<AccountMembership>(
        AccountMembership::Options{path, linkKeyPath, "kelo", &clock, nullptr, [] { return std::nullopt; }});
  }

  std::string brokenLine() const {
    return "account: " + path + " is not a membership record (leaving the account clears it)";
  }

  TempFolder home{"kelo-account"};
  std::string path = home / "account.json";
  std::string linkKeyPath = home / "link-key";
  ManualClock clock{100.0, 1'700'000'000'000};
  std::mutex mutex;
  std::vector<std::string> logs;
};

TEST_F(AccountMembershipTest, NoFileIsNoMembership) {
  auto membership = open();
  EXPECT_FALSE(membership->joined());
  EXPECT_EQ(membership->json(), Json({{"account", nullptr}}));
  EXPECT_TRUE(logs.empty());
}

TEST_F(AccountMembershipTest, ValidFileLoadsAndShows) {
  writeText(path, JsonWriter::pretty(validFile()));
  auto membership = open();
  ASSERT_TRUE(membership->joined());
  Record rec = *membership->record();
  EXPECT_EQ(rec.accountId, "a_0123456789");
  EXPECT_EQ(rec.accountName, "Home");
  EXPECT_EQ(rec.keys, std::vector<Key>({{"k1", keyX, std::nullopt}}));
  EXPECT_EQ(rec.since, 1'699'999'999'000.0);
  EXPECT_TRUE(rec.synced);
  EXPECT_EQ(rec.version, 3);
  EXPECT_EQ(rec.devices, std::vector<AccountMembership::Revocation>({{"d1", 5}}));
  EXPECT_EQ(rec.disabled, std::nullopt);
  EXPECT_EQ(membership->json(), Json({{"account",
                                       {{"id", "a_0123456789"},
                                        {"name", "Home"},
                                        {"server", "https://accounts.example"},
                                        {"joinedAt", 1'700'000'000'000.0},
                                        {"disabled", false}}}}));
}

// How each change to a valid file reads: loaded, broken with the log line, or broken quietly.
TEST_F(AccountMembershipTest, FileReadingRules) {
  enum Outcome { loads, brokenLogged, brokenQuiet };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    Outcome outcome;
    std::function<void(const Record&)> check = nullptr;
  };
  const Case cases[] = {
      {"server with trailing slash", [](Json& f) { f["server"] = "https://accounts.example/"; }, brokenLogged},
      {"server with default port", [](Json& f) { f["server"] = "https://accounts.example:443"; }, brokenLogged},
      {"server with other port", [](Json& f) { f["server"] = "https://accounts.example:8443"; }, loads},
      {"v is 2", [](Json& f) { f["v"] = 2; }, brokenLogged},
      {"v is 1.0", [](Json& f) { f["v"] = 1.0; }, loads},
      {"no account", [](Json& f) { f.erase("account"); }, brokenLogged},
      {"short account id", [](Json& f) { f["account"]["id"] = "a_012345678"; }, brokenLogged},
      {"account id of 40", [](Json& f) { f["account"]["id"] = "a_" + std::string(40, 'Z'); }, loads},
      {"link id of 63", [](Json& f) { f["linkId"] = std::string(63, 'c'); }, brokenLogged},
      {"link id digits unchecked", [](Json& f) { f["linkId"] = std::string(64, 'z'); }, loads},
      {"top level array", [](Json& f) { f = Json::array(); }, brokenLogged},
      {"only key has kid of 65", [](Json& f) { f["keys"] = {validKey(std::string(65, 'k'))}; }, brokenQuiet},
      {"keys not an array", [](Json& f) { f["keys"] = validKey(); }, brokenQuiet},
      {"second key valid",
       [](Json& f) { f["keys"] = {validKey(std::string(65, 'k')), validKey("k2")}; },
       loads,
       [](const Record& r) { EXPECT_EQ(r.keys, std::vector<Key>({{"k2", keyX, std::nullopt}})); }},
      {"long endorsement",
       [](Json& f) { f["keys"][0]["kelo_endorsement"] = std::string(1025, 'e'); },
       loads,
       [](const Record& r) { EXPECT_EQ(r.keys[0].endorsement, std::nullopt); }},
      {"endorsement kept",
       [](Json& f) { f["keys"][0]["kelo_endorsement"] = "a.b.c"; },
       loads,
       [](const Record& r) { EXPECT_EQ(r.keys[0].endorsement, "a.b.c"); }},
      {"no since",
       [](Json& f) { f.erase("since"); },
       loads,
       [](const Record& r) { EXPECT_EQ(r.since, 1'700'000'000'000.0); }},
      {"no since nor joinedAt",
       [](Json& f) {
         f.erase("since");
         f.erase("joinedAt");
       },
       loads,
       [](const Record& r) {
         EXPECT_EQ(r.since, 0);
         EXPECT_EQ(r.joinedAt, 0);
       }},
      {"10001 revoked devices",
       [](Json& f) {
         Json devices = Json::array();
         for (int i = 0; i < 10'001; ++i) devices.push_back({{"id", "d"}, {"at", i}});
         f["revocations"]["devices"] = devices;
       },
       loads,
       [](const Record& r) { EXPECT_TRUE(r.devices.empty()); }},
      {"device id of 129",
       [](Json& f) { f["revocations"]["devices"] = {{{"id", std::string(129, 'd')}, {"at", 1}}}; },
       loads,
       [](const Record& r) { EXPECT_TRUE(r.devices.empty()); }},
      {"disabled given",
       [](Json& f) { f["revocations"]["disabled"] = 17; },
       loads,
       [](const Record& r) { EXPECT_EQ(r.disabled, 17); }},
      {"revocations not an object",
       [](Json& f) { f["revocations"] = "x"; },
       loads,
       [](const Record& r) {
         EXPECT_EQ(r.version, 0);
         EXPECT_TRUE(r.devices.empty());
       }},
      {"no name",
       [](Json& f) { f["account"].erase("name"); },
       loads,
       [](const Record& r) { EXPECT_EQ(r.accountName, std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json file = validFile();
    c.change(file);
    writeText(path, JsonWriter::pretty(file));
    logs.clear();
    auto membership = open();
    EXPECT_TRUE(membership->joined());
    auto rec = membership->record();
    EXPECT_EQ(rec.has_value(), c.outcome == loads);
    if (rec && c.check) c.check(*rec);
    EXPECT_EQ(logs, c.outcome == brokenLogged ? std::vector<std::string>{brokenLine()} : std::vector<std::string>{});
    if (c.outcome != loads) {
      EXPECT_EQ(membership->json(), Json({{"account", nullptr}}));
    }
  }
}

TEST_F(AccountMembershipTest, NotJsonIsBrokenAndKept) {
  writeText(path, "{");
  auto membership = open();
  EXPECT_TRUE(membership->joined());
  EXPECT_EQ(membership->json(), Json({{"account", nullptr}}));
  EXPECT_EQ(logs, std::vector<std::string>{brokenLine()});
  EXPECT_EQ(readFile(path), "{");
}

TEST_F(AccountMembershipTest, UnreadableFileIsBrokenQuietly) {
  std::filesystem::create_directory(path);
  auto membership = open();
  EXPECT_TRUE(membership->joined());
  EXPECT_TRUE(logs.empty());
}

TEST(AccountFile, WritingAndReadingGiveTheSameRecord) {
  Record full{"http://127.0.0.1:8080",
              {{"k1", keyX, "e.n.d"}, {"k2", keyX, std::nullopt}},
              "a_0123456789",
              "Home/Work",
              linkHex,
              1'700'000'000'123.0,
              1'700'000'000'000.0,
              true,
              9,
              {{"d1", 5}, {"d2", -3}},
              0};
  Record bare = full;
  bare.accountName.reset();
  bare.disabled.reset();
  bare.devices.clear();
  for (const Record& rec : {full, bare}) {
    std::string text = AccountMembership::fileText(rec, "kelo");
    auto read = AccountMembership::readFile(text, "kelo");
    ASSERT_TRUE(read.record);
    EXPECT_EQ(*read.record, rec);
  }
  Json file = parseJson(AccountMembership::fileText(bare, "kelo"));
  EXPECT_EQ(file["account"]["name"], nullptr);
  EXPECT_EQ(file["revocations"]["disabled"], nullptr);
  EXPECT_EQ(file["keys"][0]["kelo_endorsement"], "e.n.d");
  EXPECT_FALSE(file["keys"][1].contains("kelo_endorsement"));
  EXPECT_EQ(file["keys"][0]["alg"], "EdDSA");
  EXPECT_EQ(file["keys"][0]["use"], "sig");
}

TEST(AccountOrigin, CanonicalFormsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://Accounts.Example", "https://accounts.example"},
      {"  https://accounts.example/\t", "https://accounts.example"},
      {"https://accounts.example:8443", "https://accounts.example:8443"},
      {"https://accounts.example:443", "https://accounts.example"},
      {"http://localhost:80", "http://localhost"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://[::1]:5000/", "http://[::1]:5000"},
      {"https://[2001:DB8::1]", "https://[2001:DB8::1]"},
      {"http://LOCALHOST", std::nullopt},
      {"HTTPS://accounts.example", std::nullopt},
      {"http://accounts.example", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"ftp://accounts.example", std::nullopt},
      {"accounts.example", std::nullopt},
      {"https://accounts.example/v1", std::nullopt},
      {"https://accounts.example/.", std::nullopt},
      {"https://accounts.example//", std::nullopt},
      {"https://accounts.example?x=1", std::nullopt},
      {"https://accounts.example?", std::nullopt},
      {"https://accounts.example#top", std::nullopt},
      {"https://user@accounts.example", std::nullopt},
      {"https://user:pw@accounts.example", std::nullopt},
      {"https://", std::nullopt},
      {"https://accounts.example\n", std::nullopt},
      {"", std::nullopt},
      {"https://" + std::string(249, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AccountMembership::origin(c.text), c.origin);
  }
  // 256 characters are still looked at; the host decides.
  std::string host = std::string(245, 'a') + ".ex";
  EXPECT_EQ(AccountMembership::origin("https://" + host), "https://" + host);
}

TEST(AccountKeys, CleanKeyRules) {
  struct Case {
    const char* name;
    Json value;
    bool accepted;
  };
  auto with = [](const char* member, Json value) {
    Json key = validKey();
    key[member] = std::move(value);
    return key;
  };
  Json noKid = validKey();
  noKid.erase("kid");
  const Case cases[] = {
      {"valid", validKey(), true},
      {"kid of 64", validKey(std::string(64, 'k')), true},
      {"kid of 64 characters in 128 bytes", validKey([] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\u00e9";
         return s;
       }()), true},
      {"kid of 65", validKey(std::string(65, 'k')), false},
      {"no kid", noKid, false},
      {"kty EC", with("kty", "EC"), false},
      {"crv X25519", with("crv", "X25519"), false},
      {"x of 31 bytes", with("x", base64UrlEncode(std::string(31, 'x'))), false},
      {"x padded", with("x", base64Encode(std::string(32, '\x07'))), true},
      {"x not base64", with("x", std::string(43, '*')), false},
      {"not an object", Json::array(), false},
      {"alg ignored", with("alg", "ES256"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccountMembership::cleanKey(c.value, "kelo").has_value(), c.accepted);
  }
  auto key = AccountMembership::cleanKey(with("x", base64Encode(std::string(32, '\x07'))), "kelo");
  EXPECT_EQ(key->x, base64Encode(std::string(32, '\x07')));
  EXPECT_EQ(AccountMembership::cleanKey(with("other_endorsement", "e"), "kelo")->endorsement, std::nullopt);
  EXPECT_EQ(AccountMembership::cleanKey(with("other_endorsement", "e"), "other")->endorsement, "e");
  EXPECT_EQ(AccountMembership::cleanKey(with("kelo_endorsement", 5), "kelo")->endorsement, std::nullopt);
}

TEST(AccountRevocations, EntriesRules) {
  using List = std::vector<AccountMembership::Revocation>;
  struct Case {
    const char* name;
    std::optional<Json> value;
    std::optional<List> list;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", Json::array(), List{}},
      {"two", Json::parse(R"([{"id":"a","at":1},{"id":"b","at":-2,"x":0}])"), List{{"a", 1}, {"b", -2}}},
      {"not an array", Json::object(), std::nullopt},
      {"element not object", Json::parse(R"([{"id":"a","at":1},3])"), std::nullopt},
      {"at with fraction", Json::parse(R"([{"id":"a","at":1.5}])"), std::nullopt},
      {"at written 1.0", Json::parse(R"([{"id":"a","at":1.0}])"), std::nullopt},
      {"at with exponent", Json::parse(R"([{"id":"a","at":1e3}])"), std::nullopt},
      {"at past 64 bits", Json::parse(R"([{"id":"a","at":9223372036854775808}])"), std::nullopt},
      {"at at 64 bits", Json::parse(R"([{"id":"a","at":9223372036854775807}])"), List{{"a", INT64_MAX}}},
      {"id not string", Json::parse(R"([{"id":1,"at":1}])"), std::nullopt},
      {"id of 128", Json::array({{{"id", std::string(128, 'd')}, {"at", 1}}}), List{{std::string(128, 'd'), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccountMembership::entries(c.value ? &*c.value : nullptr), c.list);
  }
  Json many = Json::array();
  for (int i = 0; i < 10'000; ++i) many.push_back({{"id", "d"}, {"at", i}});
  EXPECT_EQ(AccountMembership::entries(&many)->size(), 10'000u);
  many.push_back({{"id", "d"}, {"at", 0}});
  EXPECT_EQ(AccountMembership::entries(&many), std::nullopt);
}

TEST_F(AccountMembershipTest, TicketValidRules) {
  // The clock stands at 1,700,000,000 s; the file's `since` is 1,699,999,999,000 ms.
  writeText(path, JsonWriter::pretty(validFile()));
  auto membership = open();
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    AccountGrant grant;
    bool valid;
  };
  const Case cases[] = {
      {"issued after joining", {"a_0123456789", "d9", now - 1, now + 60}, true},
      {"since equals (tat + 1) × 1000", {"a_0123456789", "d9", 1'699'999'998, now + 60}, false},
      {"since a second less", {"a_0123456789", "d9", 1'699'999'999, now + 60}, true},
      {"other account", {"a_9876543210", "d9", now - 1, now + 60}, false},
      {"grant ends now", {"a_0123456789", "d9", now - 1, now}, false},
      {"revoked device, ticket before", {"a_0123456789", "d1", 4, now + 60}, false},
      {"revoked device, ticket at", {"a_0123456789", "d1", 5, now + 60}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(membership->ticketValid(c.grant), c.valid);
  }
  clock.advance(60);
  EXPECT_FALSE(membership->ticketValid({"a_0123456789", "d9", now - 1, now + 60}));

  Json disabled = validFile();
  disabled["revocations"]["disabled"] = 0;
  writeText(path, JsonWriter::pretty(disabled));
  EXPECT_FALSE(open()->ticketValid({"a_0123456789", "d9", now - 1, now + 600}));
  EXPECT_TRUE(AccountMembership::revoked(*open()->record(), "anything", 0));
  EXPECT_EQ(open()->json()["account"]["disabled"], true);
}

TEST_F(AccountMembershipTest, LinkKeyAndSigning) {
  std::string seed(32, '\x11');
  std::string publicKey = crypto::ed25519PublicKey(seed);
  std::string linkId = hexEncode(publicKey);
  for (size_t size : {31u, 33u}) {
    writeText(linkKeyPath, std::string(size, '\x11'));
    auto membership = open();
    EXPECT_EQ(membership->linkKey(), std::nullopt);
    EXPECT_EQ(membership->sign(linkId, "text"), std::nullopt);
  }
  auto membership = open();
  std::filesystem::remove(linkKeyPath);
  EXPECT_EQ(membership->linkKey(), std::nullopt);
  // A missing key is looked for again on the next call.
  writeText(linkKeyPath, seed);
  ASSERT_TRUE(membership->linkKey());
  EXPECT_EQ(membership->linkKey()->linkId, linkId);
  auto signature = membership->sign(linkId, "text");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 86u);
  EXPECT_TRUE(crypto::ed25519Verify(publicKey, "text", *base64UrlDecode(*signature)));
  std::string upper = linkId;
  for (char& c : upper) c = char(std::toupper(uint8_t(c)));
  EXPECT_EQ(membership->sign(upper, "text"), std::nullopt);
  // The key read first stays for the membership's life.
  writeText(linkKeyPath, std::string(32, '\x22'));
  EXPECT_EQ(membership->linkKey()->linkId, linkId);
}

TEST(AccountWire, ProofTexts) {
  AccountMembership::Wire wire{"kelo"};
  std::string server = "https://accounts.example";
  EXPECT_EQ(wire.joinKeyProofText(server, linkHex, "kelo_jk_abc"),
            "kelo-account-joinkey-v1\n" + server + "\n" + linkHex + "\n" +
                base64UrlEncode(crypto::sha256("kelo_jk_abc")));
  EXPECT_EQ(wire.joinProofText(server, linkHex, "a_0123456789", "CODE"),
            "kelo-account-join-v1\n" + server + "\n" + linkHex + "\na_0123456789\n" +
                base64UrlEncode(crypto::sha256("CODE")));
  EXPECT_EQ(base64UrlEncode(crypto::sha256("x")).size(), 43u);
  EXPECT_EQ(wire.ticketType(), "kelo-ticket+jwt");
  EXPECT_EQ(wire.revocationsType(), "kelo-revocations+jwt");
}

TEST(AccountSelf, BodyLimitsAddresses) {
  AccountMembership::SelfInfo me{linkHex, "Desk", {"r1", "r2", "r3", "r4", "r5"}, {}, {{"os", "linux"}}};
  for (int i = 0; i < 20; ++i) me.direct.push_back(i == 3 || i == 7 ? std::string(65, 'x') : "d" + std::to_string(i));
  Json body = AccountMembership::selfBody(me);
  EXPECT_EQ(body.size(), 7u);
  EXPECT_EQ(body["relays"], Json({"r1", "r2", "r3", "r4"}));
  Json direct = Json::array();
  for (int i = 0; i < 20 && direct.size() < 16; ++i)
    if (i != 3 && i != 7) direct.push_back("d" + std::to_string(i));
  EXPECT_EQ(body["direct"], direct);
  EXPECT_EQ(body["fingerprint"], nullptr);
  EXPECT_EQ(body["signal"], nullptr);
  EXPECT_EQ(body["origins"], Json::array());
  EXPECT_EQ(body["info"], Json({{"os", "linux"}}));
  EXPECT_EQ(body["name"], "Desk");
  EXPECT_EQ(AccountMembership::serialized({{"url", "a/b"}}), R"({"url":"a/b"})");
}

TEST(AccountFailure, TextsAndEquality) {
  using Failure = AccountMembership::Failure;
  EXPECT_STREQ(Failure::ticket("replayed").what(), "the ticket was refused (replayed)");
  EXPECT_STREQ(Failure::join(409, "nothing approved to confirm").what(), "nothing approved to confirm");
  EXPECT_EQ(Failure::join(409, "x").status(), 409);
  EXPECT_TRUE(Failure::ticket("expired") == Failure::ticket("expired"));
  EXPECT_FALSE(Failure::ticket("expired") == Failure::join(0, "expired"));
}

}  // namespace
}  // namespace kelo
