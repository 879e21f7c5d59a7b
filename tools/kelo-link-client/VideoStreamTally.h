#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "base/text/Json.h"
#include "base/LatencyHistogram.h"
#include "link/facade/MediaTypes.h"

// What the receiver decided about each picture of every video stream, and how long a picture
// took from its capture at the service to its reassembly here. The service stamps the capture
// in wall time (µs since 1970) and the receiver its completion on the session's media clock;
// both are taken to wall time, which holds only where the two share a clock (one machine).
class VideoStreamTally {
 public:
  struct Stream {
    uint64_t completed = 0;  // reassembled and handed on
    uint64_t skipped = 0;    // not handed on: waiting for a key frame, or passed over for one
    uint64_t lost = 0;       // given up before it was whole
    uint64_t fecRepaired = 0;   // handed on whole only by FEC
    uint64_t nackRepaired = 0;  // handed on after shards it asked for again came
    uint64_t repeatRepaired = 0;  // handed on by the sender's repeat of a frame's last shard, unasked
    uint64_t again = 0;         // completed refines and keepalives: an earlier picture once more
    uint64_t unstamped = 0;     // completed without a capture time, or stamped after completing
    kelo::LatencyHistogram latency;
    kelo::LatencyHistogram repairedLatency;  // of those repaired by NACK: what a lost shard costs
  };

  // `mediaToWallUs` is added to a media-clock time to read it as wall time: sample it beside
  // the session's media clock when the traces are taken.
  void add(const std::vector<kk_link_ffi::RxTrace>& traces, int64_t mediaToWallUs);

  // Wall time minus the session's media clock, read now.
  static int64_t mediaToWallUs(uint64_t mediaNowUs, std::chrono::system_clock::time_point wallNow);

  // Latency is of new pictures only: a refine or keepalive counts as completed, not timed.
  // {"1": {"completed", "skipped", "lost", "fecRepaired", "nackRepaired", "repeatRepaired", "again",
  //        "latencyMs": {"n", "p50", "p90", "p99", "max"}, "nackRepairedMs": {…}}, …}
  kelo::Json json() const;

  const std::map<int, Stream>& streams() const { return streams_; }

 private:
  std::map<int, Stream> streams_;
};
