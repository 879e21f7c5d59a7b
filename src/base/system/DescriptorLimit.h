#pragma once

namespace kelo::DescriptorLimit {

// Raises this process's soft limit on open descriptors to its hard limit. Every local
// connection holds a descriptor, and the common soft limit of 1,024 would let about a
// thousand idle clients take them all. Call before other threads start.
void raiseToHard();

// In a child made by fork, before exec: the soft limit the process had before raiseToHard(), so a
// shell and its programs (some still select() on descriptors, which breaks past 1,023) start
// with the limit they would have had anyway. Uses only async-signal-safe calls.
void restoreInForkedChild();

}  // namespace kelo::DescriptorLimit
