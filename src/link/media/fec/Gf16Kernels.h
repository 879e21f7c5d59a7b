#pragma once

#include "link/media/fec/Gf16.h"

// The kernel sets behind gf16::kernels(); only Gf16.cpp and Gf16Simd.cpp see these.
namespace kk_link_media::fec::gf16::detail {

extern const Kernels kPortable;
extern const Kernels kSsse3;
extern const Kernels kAvx2;

struct Tables {
  uint16_t log[kOrder];
  uint16_t exp[kOrder];
};
const Tables& tables();

}  // namespace kk_link_media::fec::gf16::detail
