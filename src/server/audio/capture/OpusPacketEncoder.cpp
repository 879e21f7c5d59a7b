#include "server/audio/capture/OpusPacketEncoder.h"

#include "base/Log.h"

#include <opus/opus.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace kelo {

namespace {

void putLE16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::unique_ptr<OpusPacketEncoder> OpusPacketEncoder::make(double inputRate, int bitRate) {
  if (!(inputRate > 0) || !std::isfinite(inputRate)) return nullptr;
  std::unique_ptr<OpusPacketEncoder> encoder(new OpusPacketEncoder());
  int error = OPUS_OK;
  encoder->opus_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || !encoder->opus_) return nullptr;
  opus_encoder_ctl(encoder->opus_, OPUS_SET_BITRATE(bitRate));
  opus_int32 lookahead = 0;
  if (opus_encoder_ctl(encoder->opus_, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) return nullptr;
  encoder->primingFrames_ = lookahead;
  if (inputRate != 48000) {
    soxr_error_t soxrError = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    encoder->resampler_ = soxr_create(inputRate, 48000, 2, &soxrError, &io, &quality, nullptr);
    if (soxrError || !encoder->resampler_) return nullptr;
  }
  std::string head = "OpusHead";
  head += static_cast<char>(1);
  head += static_cast<char>(2);
  putLE16(head, static_cast<uint16_t>(lookahead));
  putLE32(head, static_cast<uint32_t>(inputRate));
  putLE16(head, 0);
  head += static_cast<char>(0);
  encoder->cookie_ = head;
  encoder->pending_.reserve(packetFrames * 2 * 8);
  encoder->interleaved_.resize(packetFrames * 2);
  encoder->resampled_.resize(packetFrames * 2 * 8);
  encoder->packet_.resize(maxPacketBytes);
  return encoder;
}

OpusPacketEncoder::~OpusPacketEncoder() {
  if (opus_) opus_encoder_destroy(opus_);
  if (resampler_) soxr_delete(resampler_);
}

std::vector<std::string> OpusPacketEncoder::encode(const float* left, const float* right, size_t frames) {
  std::vector<std::string> packets;
  size_t n = std::min<size_t>(frames, packetFrames);
  for (size_t k = 0; k < n; ++k) {
    interleaved_[2 * k] = left[k];
    interleaved_[2 * k + 1] = right[k];
  }
  if (!resampler_) {
    pending_.insert(pending_.end(), interleaved_.begin(), interleaved_.begin() + static_cast<ptrdiff_t>(2 * n));
  } else {
    size_t done = 0;
    size_t made = 0;
    soxr_error_t error = soxr_process(resampler_, interleaved_.data(), n, &done, resampled_.data(),
                                      resampled_.size() / 2, &made);
    if (error) {
      log(std::string("audio: Opus encode failed: ") + error);
      return packets;
    }
    pending_.insert(pending_.end(), resampled_.begin(), resampled_.begin() + static_cast<ptrdiff_t>(2 * made));
  }
  emitReady(packets);
  return packets;
}

void OpusPacketEncoder::emitReady(std::vector<std::string>& packets) {
  size_t used = 0;
  while (pending_.size() - used >= static_cast<size_t>(packetFrames) * 2) {
    opus_int32 bytes = opus_encode_float(opus_, pending_.data() + used, packetFrames,
                                         reinterpret_cast<unsigned char*>(packet_.data()),
                                         static_cast<opus_int32>(packet_.size()));
    used += static_cast<size_t>(packetFrames) * 2;
    if (bytes < 0) {
      log(std::string("audio: Opus encode failed: ") + opus_strerror(bytes));
      break;
    }
    packets.emplace_back(packet_.data(), static_cast<size_t>(bytes));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
}

}  // namespace kelo
