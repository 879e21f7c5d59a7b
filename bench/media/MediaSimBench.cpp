// How fast the media engine's sender and receiver run a 40 Mbit/s session under the
// simulator's virtual clock: simulated seconds, datagrams and megabits per wall second.
#include <benchmark/benchmark.h>

#include "MediaSession.h"

namespace {

void BM_MediaSim40Mbps(benchmark::State& state) {
  kelo::mediasim::SessionSettings s;
  s.seed = 1;
  s.durationUs = 5'000'000;
  s.networkKind = 1;
  s.down.rateBps = 40'000'000;
  s.down.loss = s.up.loss = double(state.range(0)) / 1000;
  s.down.delayUs = s.up.delayUs = 10'000;
  s.down.jitterUs = s.up.jitterUs = 1'000;
  uint64_t datagrams = 0, bytes = 0;
  for (auto _ : state) {
    auto r = kelo::mediasim::run_session(s);
    datagrams += r.datagramsDown + r.datagramsUp;
    bytes += r.bytesDown;
    benchmark::DoNotOptimize(r.framesDelivered);
  }
  state.counters["simSeconds/s"] =
      benchmark::Counter(double(state.iterations()) * double(s.durationUs) / 1e6, benchmark::Counter::kIsRate);
  state.counters["datagrams/s"] = benchmark::Counter(double(datagrams), benchmark::Counter::kIsRate);
  state.counters["Mbit/s"] = benchmark::Counter(double(bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
}
// Argument: loss in per mille on both directions.
BENCHMARK(BM_MediaSim40Mbps)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
