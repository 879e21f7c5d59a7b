// FEC cost per video frame: the parity of a 1 MB key frame and its worst-case recovery, and one
// 32 + 16 block, with each kernel set this processor runs (argument: kernel set index).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "link/media/fec/Fec.h"
#include "link/media/fec/Gf16.h"

namespace {

using kk_link_media::fec::FecPolicy;
using kk_link_media::fec::Shard;
namespace fec = kk_link_media::fec;
namespace gf16 = kk_link_media::fec::gf16;

struct Block {
  size_t k = 0, m = 0;
  std::vector<Shard> data;
  std::vector<Shard> parity;
  // Worst case for the decoder: as many data shards lost as there is parity, spread over the
  // block so that the final transform has to reach every part of it.
  std::vector<std::optional<Shard>> received;
};

Block makeBlock(size_t k, size_t m, size_t size, std::mt19937& rng) {
  Block b;
  b.k = k;
  b.m = m;
  b.data.assign(k, Shard(size));
  for (auto& s : b.data)
    for (auto& byte : s) byte = uint8_t(rng());
  b.parity = fec::encode_parity(b.data, k, m);
  for (const auto& s : b.data) b.received.emplace_back(s);
  for (const auto& s : b.parity) b.received.emplace_back(s);
  const size_t lost = std::min(k, m);
  for (size_t i = 0; i < lost; ++i) b.received[i * k / lost].reset();
  return b;
}

std::vector<Block> keyFrame() {
  std::mt19937 rng(1);
  const FecPolicy policy;
  std::vector<Block> blocks;
  const auto plan = fec::plan_blocks(1000000, 1180);
  for (const auto& block : *plan)
    blocks.push_back(makeBlock(block.k, policy.parity(block.k, 0.1, true, false, false),
                               block.shard_size, rng));
  return blocks;
}

const std::vector<Block>& keyFrameBlocks() {
  static const std::vector<Block> blocks = keyFrame();
  return blocks;
}

const Block& block32x16() {
  static const Block b = [] {
    std::mt19937 rng(2);
    return makeBlock(32, 16, 1180, rng);
  }();
  return b;
}

int64_t dataBytes(const std::vector<Block>& blocks) {
  int64_t n = 0;
  for (const auto& b : blocks) n += int64_t(b.k * b.data[0].size());
  return n;
}

bool selectSet(benchmark::State& state) {
  const size_t set = size_t(state.range(0));
  if (set >= gf16::kernelCount()) {
    state.SkipWithError("kernel set not available");
    return false;
  }
  gf16::selectKernels(set);
  state.SetLabel(gf16::kernelsAt(set).name);
  return true;
}

void BM_KeyFrameParity(benchmark::State& state) {
  if (!selectSet(state)) return;
  const auto& blocks = keyFrameBlocks();
  for (auto _ : state)
    for (const auto& b : blocks) benchmark::DoNotOptimize(fec::encode_parity(b.data, b.k, b.m));
  state.SetBytesProcessed(state.iterations() * dataBytes(blocks));
}

void BM_KeyFrameRecoverWorst(benchmark::State& state) {
  if (!selectSet(state)) return;
  const auto& blocks = keyFrameBlocks();
  for (auto _ : state)
    for (const auto& b : blocks) benchmark::DoNotOptimize(fec::recover(b.k, b.m, b.received));
  state.SetBytesProcessed(state.iterations() * dataBytes(blocks));
}

void BM_Block32x16Parity(benchmark::State& state) {
  if (!selectSet(state)) return;
  const Block& b = block32x16();
  for (auto _ : state) benchmark::DoNotOptimize(fec::encode_parity(b.data, b.k, b.m));
  state.SetBytesProcessed(state.iterations() * int64_t(b.k * b.data[0].size()));
}

void BM_Block32x16RecoverWorst(benchmark::State& state) {
  if (!selectSet(state)) return;
  const Block& b = block32x16();
  for (auto _ : state) benchmark::DoNotOptimize(fec::recover(b.k, b.m, b.received));
  state.SetBytesProcessed(state.iterations() * int64_t(b.k * b.data[0].size()));
}

BENCHMARK(BM_KeyFrameParity)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyFrameRecoverWorst)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Block32x16Parity)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Block32x16RecoverWorst)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto& blocks = keyFrameBlocks();
  size_t parity = 0;
  for (const auto& b : blocks) parity += b.m;
  std::printf("key frame: %zu blocks, %zu parity shards at 10%% loss\n", blocks.size(), parity);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
