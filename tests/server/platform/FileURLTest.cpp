#include "platform/FileURL.h"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

TEST(FileURL, PathsRoundTripThroughURLs) {
  for (std::string path : {"/etc/hostname", "/tmp/a b.txt", "/tmp/h\u00e9llo/%25?#", "/"}) {
    auto url = FileURL::fromPath(path);
    EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
    EXPECT_EQ(FileURL::toPath(url), path) << url;
  }
  EXPECT_EQ(FileURL::fromPath("/tmp/a b.txt"), "file:///tmp/a%20b.txt");
  EXPECT_EQ(FileURL::fromPath("/tmp/dir", true), "file:///tmp/dir/");
  EXPECT_EQ(FileURL::toPath("file:///tmp/dir/"), "/tmp/dir");
}

TEST(FileURL, OnlyLocalFileURLsNamePaths) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///a", "/a"},          {"FILE://localhost/a", "/a"},  {"file:/a%20b", "/a b"},
      {"file://host/a", std::nullopt}, {"http://x/a", std::nullopt}, {"file:a", std::nullopt},
      {"file:///a%2", std::nullopt}, {"file:///a%00b", std::nullopt}, {"file:///a b", std::nullopt},
      {"file:///a?q#f", "/a"},      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FileURL::toPath(c.url), c.path) << c.url;
}

TEST(FileURL, NamesAndExtensions) {
  EXPECT_EQ(FileURL::lastComponent("/tmp/a b.txt"), "a b.txt");
  EXPECT_EQ(FileURL::lastComponent("/tmp/dir/"), "dir");
  EXPECT_EQ(FileURL::extension("/tmp/photo.JPG"), "JPG");
  EXPECT_EQ(FileURL::extension("/tmp/.profile"), "");
  EXPECT_EQ(FileURL::extension("/etc/hostname"), "");
}

TEST(FileURL, ListsOfCopiedFiles) {
  EXPECT_EQ(FileURL::parseURIList("# comment\r\nfile:///a\r\nhttp://x/y\r\n\r\nfile:///b%20c\n"),
            (std::vector<std::string>{"file:///a", "file:///b%20c"}));
  EXPECT_EQ(FileURL::parseCopiedFiles("copy\nfile:///a\nfile:///b"),
            (std::vector<std::string>{"file:///a", "file:///b"}));
  EXPECT_EQ(FileURL::parseCopiedFiles("cut\nfile:///a\n"), (std::vector<std::string>{"file:///a"}));
  EXPECT_TRUE(FileURL::parseCopiedFiles("file:///a\nfile:///b").empty());
  EXPECT_TRUE(FileURL::parseURIList("").empty());
}

}  // namespace
}  // namespace kelo::platform
