#include "server/host/console/ConsolePasswordBody.h"
#include "server/host/http/HTTPError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;

// "ok" and the units in hex, or the error message.
std::string outcome(std::string_view body) {
  try {
    SecretUnits password = ConsolePasswordBody::parse(body);
    std::ostringstream out;
    out << "ok";
    char hex[8];
    for (size_t i = 0; i < password.count(); ++i) {
      snprintf(hex, sizeof hex, " %04x", password.data()[i]);
      out << hex;
    }
    return out.str();
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 400);
    EXPECT_TRUE(error.extra.empty());
    return error.message;
  }
}

TEST(ConsolePasswordBodyTest, EachRefusalHasItsMessage) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"password":"x",})", "body must be a JSON object with a password string"},
      {R"({"password":true})", "password must be a string"},
      {R"({"user":"me"})", "password is required"},
      {R"({"password":"\u0000"})", "password must not contain control characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.body), c.message) << c.body;
  std::string tooLong = "{\"password\":\"" + std::string(1025, 'a') + "\"}";
  EXPECT_EQ(outcome(tooLong), "password is too long (max 1024 UTF-16 units)");
}

// Replays every body of the corpus. Listed bodies must give their expected outcome; any other
// (a fuzzer's find added later) must give a valid password or one of the refusal messages.
TEST(ConsolePasswordBodyTest, CorpusReplay) {
  fs::path folder = fs::path(KELO_SOURCE_DIR) / "tests/fuzz/corpus/ConsolePassword";
  std::map<std::string, std::string> expected;
  std::ifstream manifest(folder / "expected.tsv");
  ASSERT_TRUE(manifest) << folder;
  for (std::string line; std::getline(manifest, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) expected[line.substr(0, tab)] = line.substr(tab + 1);
  }
  const std::set<std::string> messages = {
      "body must be a JSON object with a password string", "password must be a string",
      "password is required", "password is too long (max 1024 UTF-16 units)",
      "password must not contain control characters"};
  size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name == "expected.tsv") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string got = outcome(body);
    if (auto found = expected.find(name); found != expected.end()) {
      EXPECT_EQ(got, found->second) << name;
    } else if (!got.starts_with("ok")) {
      EXPECT_TRUE(messages.count(got)) << name << ": " << got;
    }
    ++replayed;
  }
  EXPECT_GE(replayed, expected.size());
}

TEST(SecretUnitsTest, WipeZeroesTheWholeCapacityAndMovesLeaveNothingBehind) {
  SecretUnits secret(8);
  for (uint16_t unit : {0x70, 0x77, 0x64}) EXPECT_TRUE(secret.append(unit));
  EXPECT_TRUE(secret.equals(u"pwd"));
  SecretUnits moved(std::move(secret));
  EXPECT_EQ(secret.count(), 0u);
  EXPECT_EQ(secret.data(), nullptr);
  EXPECT_EQ(moved.count(), 3u);
  const uint16_t* storage = moved.data();
  moved.wipe();
  EXPECT_EQ(moved.count(), 0u);
  for (size_t i = 0; i < moved.capacity(); ++i) EXPECT_EQ(storage[i], 0) << i;
  SecretUnits full(1);
  EXPECT_TRUE(full.append(1));
  EXPECT_FALSE(full.append(2));
}

}  // namespace
}  // namespace kelo
