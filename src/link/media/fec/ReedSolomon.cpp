#include "link/media/fec/ReedSolomon.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "link/media/fec/AdditiveFft.h"
#include "link/media/fec/Gf16.h"

namespace kk_link_media::fec {

std::optional<CodeShape> CodeShape::of(size_t k, size_t m) {
  if (k == 0 || m == 0 || k > gf16::kOrder || m > gf16::kOrder) return std::nullopt;
  CodeShape s;
  s.k = k;
  s.m = m;
  s.pk = std::bit_ceil(k);
  s.pm = std::bit_ceil(m);
  if (std::min(s.pk, s.pm) + std::max(k, m) > gf16::kOrder) return std::nullopt;
  s.highRate = s.pk == s.pm ? k <= m : s.pk > s.pm;
  s.n = std::bit_ceil(s.highRate ? s.pm + k : s.pk + m);
  return s;
}

// ---- SlotBuffer ----

void SlotBuffer::Free::operator()(uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{gf16::kChunk});
}

SlotBuffer::SlotBuffer(size_t count, size_t shardSize)
    : shardSize_(shardSize),
      stride_((shardSize + gf16::kChunk - 1) / gf16::kChunk * gf16::kChunk),
      memory_(static_cast<uint8_t*>(
          ::operator new[](std::max<size_t>(count * stride_, 1), std::align_val_t{gf16::kChunk}))),
      pointers_(count) {
  std::memset(memory_.get(), 0, count * stride_);
  for (size_t i = 0; i < count; ++i) pointers_[i] = memory_.get() + i * stride_;
}

void SlotBuffer::load(size_t i, std::span<const uint8_t> shard) {
  uint8_t* dst = pointers_[i];
  const size_t full = shardSize_ / gf16::kChunk * gf16::kChunk;
  std::memcpy(dst, shard.data(), full);
  const size_t half = (shardSize_ - full) / 2;
  if (half == 0) return;
  std::memcpy(dst + full, shard.data() + full, half);
  std::memset(dst + full + half, 0, 32 - half);
  std::memcpy(dst + full + 32, shard.data() + full + half, half);
  std::memset(dst + full + 32 + half, 0, 32 - half);
}

std::vector<uint8_t> SlotBuffer::store(size_t i) const {
  const uint8_t* src = pointers_[i];
  std::vector<uint8_t> out(shardSize_);
  const size_t full = shardSize_ / gf16::kChunk * gf16::kChunk;
  std::memcpy(out.data(), src, full);
  const size_t half = (shardSize_ - full) / 2;
  if (half == 0) return out;
  std::memcpy(out.data() + full, src + full, half);
  std::memcpy(out.data() + full + half, src + full + 32, half);
  return out;
}

// ---- ErasureEncoder ----

namespace {

bool validSize(size_t shardSize) { return shardSize != 0 && shardSize % 2 == 0; }

size_t encoderSlots(const CodeShape& s) {
  return s.highRate ? (s.k + s.pm - 1) / s.pm * s.pm : 2 * s.pk;
}

}  // namespace

std::optional<ErasureEncoder> ErasureEncoder::create(size_t k, size_t m, size_t shardSize) {
  auto shape = CodeShape::of(k, m);
  if (!shape || !validSize(shardSize)) return std::nullopt;
  return ErasureEncoder(*shape, shardSize);
}

ErasureEncoder::ErasureEncoder(const CodeShape& shape, size_t shardSize)
    : shape_(shape),
      shardSize_(shardSize),
      work_(std::make_unique<SlotBuffer>(encoderSlots(shape), shardSize)) {}

bool ErasureEncoder::add(std::span<const uint8_t> data) {
  if (encoded_ || added_ == shape_.k || data.size() != shardSize_) return false;
  work_->load(added_++, data);
  return true;
}

// High rate: the parity points 0..pm-1 hold the polynomial whose novel-basis coefficients are
// the sum of the data cosets' own interpolations, which is what makes the top pm coefficients of
// the whole codeword vanish. Low rate: interpolate the data at 0..pk-1 and evaluate at the
// parity cosets.
std::optional<std::vector<std::vector<uint8_t>>> ErasureEncoder::encode() {
  if (encoded_ || added_ != shape_.k) return std::nullopt;
  encoded_ = true;
  const CodeShape& s = shape_;
  const size_t stride = work_->stride();
  uint8_t* const* slots = work_->slots();
  const auto& kern = gf16::kernels();
  std::vector<std::vector<uint8_t>> parity;
  parity.reserve(s.m);

  if (s.highRate) {
    const size_t cosets = encoderSlots(s) / s.pm;
    std::vector<uint8_t> nonZero(s.pm);
    for (size_t t = 0; t < cosets; ++t) {
      for (size_t j = 0; j < s.pm; ++j) nonZero[j] = t * s.pm + j < s.k;
      ifft(slots + t * s.pm, s.pm, s.pm * (t + 1), stride, nonZero.data());
      if (t > 0)
        for (size_t j = 0; j < s.pm; ++j) kern.xorInto(slots[j], slots[t * s.pm + j], stride);
    }
    std::vector<uint8_t> needed(s.pm);
    for (size_t j = 0; j < s.m; ++j) needed[j] = 1;
    fft(slots, s.pm, 0, stride, needed.data());
    for (size_t j = 0; j < s.m; ++j) parity.push_back(work_->store(j));
    return parity;
  }

  std::vector<uint8_t> nonZero(s.pk);
  for (size_t j = 0; j < s.k; ++j) nonZero[j] = 1;
  ifft(slots, s.pk, 0, stride, nonZero.data());
  std::vector<uint8_t> needed(s.pk);
  for (size_t first = 0; first < s.m; first += s.pk) {
    const size_t count = std::min(s.pk, s.m - first);
    const bool last = first + count == s.m;
    // The last coset may consume the coefficients in place.
    const size_t base = last ? 0 : s.pk;
    if (!last)
      for (size_t j = 0; j < s.pk; ++j) std::memcpy(slots[s.pk + j], slots[j], stride);
    std::fill(needed.begin(), needed.end(), 0);
    std::fill(needed.begin(), needed.begin() + count, 1);
    fft(slots + base, s.pk, s.pk + first, stride, needed.data());
    for (size_t j = 0; j < count; ++j) parity.push_back(work_->store(base + j));
  }
  return parity;
}

// ---- ErasureDecoder ----

std::optional<ErasureDecoder> ErasureDecoder::create(size_t k, size_t m, size_t shardSize) {
  auto shape = CodeShape::of(k, m);
  if (!shape || !validSize(shardSize)) return std::nullopt;
  return ErasureDecoder(*shape, shardSize);
}

ErasureDecoder::ErasureDecoder(const CodeShape& shape, size_t shardSize)
    : shape_(shape),
      shardSize_(shardSize),
      received_(shape.n, 0),
      work_(std::make_unique<SlotBuffer>(shape.n, shardSize)) {}

bool ErasureDecoder::addData(size_t index, std::span<const uint8_t> shard) {
  return index < shape_.k && addAt(shape_.dataPoint(index), shard);
}

bool ErasureDecoder::addParity(size_t index, std::span<const uint8_t> shard) {
  return index < shape_.m && addAt(shape_.parityPoint(index), shard);
}

bool ErasureDecoder::addAt(size_t point, std::span<const uint8_t> shard) {
  if (shard.size() != shardSize_) return false;
  work_->load(point, shard);
  received_[point] = 1;
  return true;
}

// Erasure decoding by the error locator L(x), the product of (x + e) over every erased point e.
// With f the code polynomial, h = f L vanishes at the erasures and has degree below n, so it is
// interpolated from the received values times L; then at an erased e, h'(e) = f(e) L'(e), and
// L'(e) is the product of (e + e') over the other erased points. The transform computes h' + h,
// which agrees with h' at the erasures.
std::optional<std::vector<std::pair<size_t, std::vector<uint8_t>>>> ErasureDecoder::decode() {
  const CodeShape& s = shape_;
  const size_t received = size_t(std::count(received_.begin(), received_.end(), 1));
  if (decoded_ || received < s.k) return std::nullopt;
  decoded_ = true;

  std::vector<size_t> missingData;
  for (size_t i = 0; i < s.k; ++i)
    if (!received_[s.dataPoint(i)]) missingData.push_back(s.dataPoint(i));
  std::vector<std::pair<size_t, std::vector<uint8_t>>> out;
  if (missingData.empty()) return out;

  std::vector<size_t> erased;
  for (size_t x = 0; x < s.n; ++x)
    if (!received_[x] && !s.zeroPoint(x)) erased.push_back(x);

  // log L(x) at received points, log L'(x) at erased ones (the factor for e == x left out).
  auto logLocator = [&](size_t x) {
    uint16_t acc = 0;
    for (size_t e : erased)
      if (e != x) acc = gf16::addLog(acc, gf16::log(uint16_t(x ^ e)));
    return acc;
  };

  const size_t stride = work_->stride();
  uint8_t* const* slots = work_->slots();
  const auto& kern = gf16::kernels();
  for (size_t x = 0; x < s.n; ++x)
    if (received_[x]) kern.mul(slots[x], slots[x], gf16::nibbleTables(logLocator(x)), stride);

  ifft(slots, s.n, 0, stride, received_.data());

  // Formal derivative: in the Cantor basis every W_i has derivative 1, so X_j' is the sum of
  // X_(j - 2^i) over the set bits i of j. Ascending order reads only untouched higher slots.
  for (size_t l = 0; l < s.n; ++l)
    for (size_t bit = 1; (l | bit) < s.n; bit <<= 1)
      if (!(l & bit)) kern.xorInto(slots[l], slots[l | bit], stride);

  std::vector<uint8_t> needed(s.n, 0);
  for (size_t x : missingData) needed[x] = 1;
  fft(slots, s.n, 0, stride, needed.data());

  out.reserve(missingData.size());
  for (size_t x : missingData) {
    kern.mul(slots[x], slots[x], gf16::nibbleTables(gf16::negLog(logLocator(x))), stride);
    out.emplace_back(s.highRate ? x - s.pm : x, work_->store(x));
  }
  return out;
}

}  // namespace kk_link_media::fec
