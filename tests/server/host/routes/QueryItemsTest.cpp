#include "server/host/routes/Router.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(QueryItems, DecodesAUrlQuery) {
  using Items = std::map<std::string, std::string>;
  struct Case {
    std::string query;
    Items items;
  } cases[] = {
      {"", {}},
      {"?", {}},
      {"?cols=100&rows=30", {{"cols", "100"}, {"rows", "30"}}},
      {"cols=1&cols=2", {{"cols", "2"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"cwd=%2Ftmp%2Fmy%20dir&a+b=c+d", {{"cwd", "/tmp/my dir"}, {"a+b", "c+d"}}},
      {"name=h%C3%A9", {{"name", "h\xC3\xA9"}}},
      {"a=b=c", {{"a", "b=c"}}},
      // Not a URL query: an empty map.
      {"a=%zz", {}},
      {"a=b c", {}},
      {"a=%FF", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Router::queryItems(c.query), c.items) << c.query;
}

}  // namespace
}  // namespace kelo
