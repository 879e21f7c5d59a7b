#pragma once

#include <cstdlib>

// A fuzz target's promise: a broken one aborts, which libFuzzer reports with the input and the
// corpus replay test fails on.
inline void check(bool promise) {
  if (!promise) std::abort();
}
