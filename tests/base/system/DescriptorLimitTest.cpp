#include "base/system/DescriptorLimit.h"

#include "support/InForkedChild.h"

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

TEST(DescriptorLimit, RaisedForTheProcessAndPutBackForAForkedChild) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 64) GTEST_SKIP() << "the hard limit here is too low to tell a raise";
  int status = testing::inForkedChild([&] {
    rlimit low{64, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
    DescriptorLimit::raiseToHard();
    if (softLimit() != limit.rlim_max) return 2;
    return testing::inForkedChild([] {
      DescriptorLimit::restoreInForkedChild();
      return softLimit() == 64 ? 0 : 3;
    });
  });
  EXPECT_EQ(status, 0);
}

TEST(DescriptorLimit, NothingToPutBackWhenNothingWasRaised) {
  int status = testing::inForkedChild([] {
    rlim_t before = softLimit();
    DescriptorLimit::restoreInForkedChild();
    return softLimit() == before ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kelo
