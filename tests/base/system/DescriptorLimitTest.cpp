#include "base/system/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

rlim_t softLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Exit status of `body` run in a child process, so that the limits it changes and the state
// raiseToHard() keeps stay there.
template <class Body>
int inChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(DescriptorLimit, RaisedForTheProcessAndPutBackForAForkedChild) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 64) GTEST_SKIP() << "the hard limit here is too low to tell a raise";
  int status = inChild([&] {
    rlimit low{64, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
    DescriptorLimit::raiseToHard();
    if (softLimit() != limit.rlim_max) return 2;
    return inChild([] {
      DescriptorLimit::restoreInForkedChild();
      return softLimit() == 64 ? 0 : 3;
    });
  });
  EXPECT_EQ(status, 0);
}

TEST(DescriptorLimit, NothingToPutBackWhenNothingWasRaised) {
  int status = inChild([] {
    rlim_t before = softLimit();
    DescriptorLimit::restoreInForkedChild();
    return softLimit() == before ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kelo
