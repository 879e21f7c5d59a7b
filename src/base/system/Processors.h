#pragma once

namespace kelo {

// The processors this process may run on (its affinity mask, which a container or `taskset`
// narrows), at least 1. The machine's count where the mask cannot be read.
unsigned usableProcessors();

}  // namespace kelo
