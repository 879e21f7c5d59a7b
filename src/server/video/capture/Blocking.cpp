#include "server/video/capture/Blocking.h"

#include <cmath>
#include <string>

namespace kelo {

HTTPError blockingTimeout(double seconds) {
  auto ms = static_cast<long long>(std::trunc(seconds * 1000));
  return HTTPError(504, "no picture within " + std::to_string(ms) + " ms");
}

}  // namespace kelo
