#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#ifdef KELO_SANITIZE
#include <sanitizer/lsan_interface.h>
#endif

// The link runtime's worker threads live until the process ends, so this test binary ends as
// the service does: with _exit once the work is done (leak check first in sanitizer builds),
// never by running static destructors while those threads may still complete a task.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
#ifdef KELO_SANITIZE
  if (__lsan_do_recoverable_leak_check() != 0) result = 1;
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(result);
}
