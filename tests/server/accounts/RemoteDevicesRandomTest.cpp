#include "server/accounts/RemoteDevices.h"

#include <gtest/gtest.h>

#include <set>

namespace kelo {
namespace {

TEST(RemoteDevicesRandom, IsBase64urlWithoutPadding) {
  struct Case {
    size_t bytes, characters;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {12, 16}, {32, 43}};
  for (auto c : cases) {
    std::string text = RemoteDevices::random(c.bytes);
    EXPECT_EQ(text.size(), c.characters) << c.bytes;
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RemoteDevices::random(12));
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kelo
