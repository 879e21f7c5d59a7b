// The cost of one acknowledgement through a stream flow at 60 pictures per second with a
// steady 40 ms round trip: the picture is recorded as sent, then acknowledged, as the stream
// loop and the acknowledgement route do. Logging goes to a sink that drops it.

#include "base/Log.h"
#include "server/video/flow/StreamFlow.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

std::shared_ptr<kelo::StreamFlow> makeFlow(double& now) {
  auto flow = std::make_shared<kelo::StreamFlow>(
      "bench-stream", "[bench]",
      kelo::StreamFlowController(kelo::StreamTuning::defaults(), {}, 1.0 / 60),
      [&now] { return now; }, [] {});
  std::lock_guard lock(flow->lock);
  flow->controller.apply(kelo::StreamNetProfile::choose(std::nullopt, flow->controller.tuning));
  return flow;
}

void sendAndAck(kelo::StreamFlow& flow, double& now, uint64_t& seq) {
  ++seq;
  {
    std::lock_guard lock(flow.lock);
    flow.controller.pictureSent(seq, now - 0.04, 60000);
    flow.pending.clear();
  }
  flow.ack(seq, false);
  now += 1.0 / 60;
}

void BM_FlowAck(benchmark::State& state) {
  kelo::Log::setSink([](std::string_view) {});
  double now = 1000;
  auto flow = makeFlow(now);
  uint64_t seq = 0;
  // Ten seconds of samples first, so the RTT window is as full as it gets.
  for (int i = 0; i < 600; ++i) sendAndAck(*flow, now, seq);
  for (auto _ : state) sendAndAck(*flow, now, seq);
  state.SetItemsProcessed(state.iterations());
  kelo::Log::setSink({});
}
BENCHMARK(BM_FlowAck);

// The acknowledgement route's whole sequence: the ack, then the grade for its reply.
void BM_FlowAckAndGrade(benchmark::State& state) {
  kelo::Log::setSink([](std::string_view) {});
  double now = 1000;
  auto flow = makeFlow(now);
  uint64_t seq = 0;
  for (int i = 0; i < 600; ++i) sendAndAck(*flow, now, seq);
  for (auto _ : state) {
    sendAndAck(*flow, now, seq);
    benchmark::DoNotOptimize(flow->netQuality());
  }
  state.SetItemsProcessed(state.iterations());
  kelo::Log::setSink({});
}
BENCHMARK(BM_FlowAckAndGrade);

}  // namespace

BENCHMARK_MAIN();
