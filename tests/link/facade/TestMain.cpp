// Included first, before anything else, so a facade header that pulls in Asio or the link core
// fails this file's build.
#include "link/facade/KeloLink.h"

#if defined(ASIO_VERSION) || defined(ASIO_STANDALONE)
#error "the facade's headers reach into Asio"
#endif

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  kk_link_ffi::shutdownLink();
  return result;
}
