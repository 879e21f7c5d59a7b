#include "server/remote/access/RemoteSettings.h"

#include "base/text/Json.h"
#include "base/system/PrivateFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kelo {
namespace {

const std::string sixteen = "abcdefghijklmnop";

struct ParseCase {
  std::string text;
  bool keepsId;
  bool enabled, direct, terminal;
};

TEST(RemoteSettings, ParsesWhatIsUsableAndDefaultsTheRest) {
  const ParseCase cases[] = {
      {"", false, true, true, true},
      {"not json", false, true, true, true},
      {"[1,2]", false, true, true, true},
      {R"({"serverId":"abcdefghijklmno"})", false, true, true, true},
      {R"({"serverId":")" + sixteen + R"("})", true, true, true, true},
      {R"({"serverId":16,"enabled":"yes","direct":false,"terminal":0})", false, true, false, true},
      {R"({"version":7,"serverId":")" + sixteen + R"(","enabled":false,"terminal":false})", true, false, true, false},
  };
  for (auto& c : cases) {
    RemoteSettings settings = RemoteSettings::parse(c.text);
    if (c.keepsId)
      EXPECT_EQ(settings.serverId, sixteen) << c.text;
    else
      EXPECT_EQ(settings.serverId.size(), 22u) << c.text;
    EXPECT_EQ(settings.enabled, c.enabled) << c.text;
    EXPECT_EQ(settings.direct, c.direct) << c.text;
    EXPECT_EQ(settings.terminal, c.terminal) << c.text;
  }
  EXPECT_NE(RemoteSettings::parse("").serverId, RemoteSettings::parse("").serverId);
}

TEST(RemoteSettings, SavesAPrivateVersionTwoFileThatLoadsBack) {
  TempFolder home;
  std::string path = (home.path / RemoteSettings::fileName).string();
  RemoteSettings settings = RemoteSettings::load(path);
  settings.direct = false;
  settings.save(path);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Json file = parseJson(readFile(path));
  EXPECT_EQ(file, (Json{{"version", 2}, {"serverId", settings.serverId}, {"enabled", true}, {"direct", false},
                        {"terminal", true}}));
  EXPECT_EQ(RemoteSettings::load(path), settings);
}

TEST(RemoteSettings, ASaveThatCannotBeWrittenIsDropped) {
  RemoteSettings settings = RemoteSettings::parse("");
  EXPECT_NO_THROW(settings.save("/nonexistent-folder/remote.json"));
}

}  // namespace
}  // namespace kelo
