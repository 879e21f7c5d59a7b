#include <gtest/gtest.h>

#include "link/core/async/Runtime.h"

// Ends as every link program does: the link runtime and its endpoints stop before main
// returns, so exit() runs the static destructors (and, in sanitizer builds, the leak check)
// with no link thread left.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  kk_link::runtime::shutdown();
  return result;
}
