#include "server/portmap/URL.h"

#include <gtest/gtest.h>

namespace kelo::PortMap {
namespace {

TEST(PortMapURL, SplitsTheParts) {
  auto url = URL::parse("HTTP://10.9.0.1:5000/rootDesc.xml?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "10.9.0.1");
  EXPECT_EQ(url->port, 5000);
  EXPECT_EQ(url->path, "/rootDesc.xml");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_EQ(url->text, "HTTP://10.9.0.1:5000/rootDesc.xml?x=1#top");

  auto bare = URL::parse("http://10.9.0.1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->path, "");
  EXPECT_EQ(bare->query, std::nullopt);
}

TEST(PortMapURL, RefusesWhatIsNoURL) {
  for (const char* text : {"http://10.9.0.1:65536/", "http://10.9.0.1:99999999999/", "http://10.9.0.1:8x/",
                           "/relative/only", "1http://x/", "http://[::1/"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
  EXPECT_TRUE(URL::parse("http://10.9.0.1:65535/"));
}

// The examples of RFC 3986 §5.4 against its base.
TEST(PortMapURL, ResolvesReferencesAsTheRFCDoes) {
  auto base = URL::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"g:h", "g:h"},         {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},        {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},  {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},  {"..", "http://a/b/"},          {"../g", "http://a/b/g"},
      {"../..", "http://a/"},  {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& c : cases) {
    auto resolved = URL::resolve(c.reference, *base);
    ASSERT_TRUE(resolved) << c.reference;
    EXPECT_EQ(resolved->text, c.expected) << c.reference;
  }
}

TEST(PortMapURL, ResolvesAgainstAnEmptyPathAndKeepsEscapes) {
  auto base = URL::parse("http://10.9.0.1:5000");
  auto control = URL::resolve("/ctl%0D%0AX:%201", *base);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->text, "http://10.9.0.1:5000/ctl%0D%0AX:%201");
  EXPECT_EQ(control->port, 5000);
  auto upper = URL::resolve("HTTP://10.9.0.1/x", *base);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->scheme, "http");
}

}  // namespace
}  // namespace kelo::PortMap
