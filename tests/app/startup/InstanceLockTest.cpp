#include "app/AppError.h"
#include "app/startup/InstanceLock.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kelo {
namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InstanceLock, FirstHolderWritesItsPidAndTheSecondLearnsIt) {
  TempFolder temp;
  std::string path = temp / "app.lock";
  {
    std::ofstream(path) << "stale text that is longer than a pid\n";
  }
  auto first = InstanceLock::acquire(path);
  ASSERT_TRUE(first.lock);
  EXPECT_EQ(contents(path), std::to_string(::getpid()) + "\n");
  EXPECT_NE(::fcntl(first.lock->fd(), F_GETFD) & FD_CLOEXEC, 0);

  // flock belongs to the open file, so a second open in this process meets the lock.
  auto second = InstanceLock::acquire(path);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.holder, ::getpid());

  first.lock.reset();
  EXPECT_TRUE(InstanceLock::acquire(path).lock);
}

TEST(InstanceLock, HolderTextIsTrimmedOrGivesNoHolder) {
  struct Case {
    const char* bytes;
    std::optional<int32_t> holder;
  };
  const Case cases[] = {
      {"  4242 \n", 4242}, {"+17", 17}, {"-3", -3}, {"", std::nullopt},   {" \n", std::nullopt},
      {"12ab", std::nullopt}, {"++1", std::nullopt}, {"99999999999", std::nullopt}, {"\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLockHolder(c.bytes), c.holder) << c.bytes;
}

TEST(InstanceLock, UnopenablePathThrowsTheOpenError) {
  TempFolder temp;
  std::string path = temp / "missing/app.lock";
  try {
    InstanceLock::acquire(path);
    FAIL() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.description(), "cannot open " + path + ": No such file or directory");
  }
}

}  // namespace
}  // namespace kelo
