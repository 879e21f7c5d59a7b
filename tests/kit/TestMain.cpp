#include <gtest/gtest.h>

#include "link/facade/KeloLink.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  kk_link_ffi::shutdownLink();
  return result;
}
