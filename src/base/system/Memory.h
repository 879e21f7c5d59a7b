#pragma once

namespace kelo::Memory {

// Allocations of 128 KiB and more get mappings of their own, which go back to the kernel when
// freed. glibc would otherwise raise this threshold each time such a block is freed, so after an
// encoder's large picture buffers are gone every later one of that size stays in the heap, and
// the heap keeps its high-water mark for the life of the process.
void fixMmapThreshold();

// At most a few heaps for all threads. glibc would give each new thread a heap of its own, up
// to eight per core, and never remove one: after a crowd of connections, each on its own
// thread, every heap keeps its last 128 KiB or so in memory however much is trimmed.
void limitArenas();

// No transparent huge pages for this process. x264 asks for them for its picture planes, and a
// huge page counts all of its 2 MiB as resident though much of a plane is never touched: a
// 1080p stream held about 14 MB more that way, for no encoding speed that could be measured.
// The setting passes to children; a terminal's child puts it back (restoreInForkedChild).
void declineHugePages();

// In a child made by fork, before exec: transparent huge pages as the process had them before
// declineHugePages(), so a shell's programs get what they would have had anyway. Uses only
// async-signal-safe calls.
void restoreInForkedChild();

// Returns the free pages of every heap to the kernel; for after a burst of work (an encoder
// measurement, a stream, a crowd of connections) whose buffers are gone.
void returnFreed();

// Lets go of the pages of program code and read-only data that this process has touched. Code
// run once (start-up, a handshake, the encoder measurement, a request of another kind) would
// otherwise stay resident for the life of the process; the pages stay in the page cache, and
// what runs next faults back in only what it uses. Only segments that are never written, and
// none that holds a private copy of a page all the same (a debugger's breakpoint), are let go,
// so nothing private is lost. Costs a few milliseconds of page faults afterwards.
void releaseCodePages();

// Returns the free pages as it goes: the first thing in a scope whose buffers (a stream's
// pictures and encoder) are all gone at its end.
struct ReturnFreedAtEnd {
  ReturnFreedAtEnd() = default;
  ReturnFreedAtEnd(const ReturnFreedAtEnd&) = delete;
  ReturnFreedAtEnd& operator=(const ReturnFreedAtEnd&) = delete;
  ~ReturnFreedAtEnd() { returnFreed(); }
};

}  // namespace kelo::Memory
