#pragma once

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kelo::testing {

// Decodes Opus packets with libavcodec's own decoder (not libopus, which made them) into
// interleaved 48 kHz stereo floats.
class OpusDecoding {
 public:
  OpusDecoding() {
    const AVCodec* codec = avcodec_find_decoder_by_name("opus");
    if (!codec) return;
    context_ = avcodec_alloc_context3(codec);
    context_->sample_rate = 48000;
    av_channel_layout_default(&context_->ch_layout, 2);
    if (avcodec_open2(context_, codec, nullptr) < 0) {
      avcodec_free_context(&context_);
      return;
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~OpusDecoding() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  bool ready() const { return context_ != nullptr; }

  // False when the decoder refused the packet.
  bool decode(const std::string& data) {
    av_new_packet(packet_, static_cast<int>(data.size()));
    std::copy(data.begin(), data.end(), packet_->data);
    int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      int channels = frame_->ch_layout.nb_channels;
      for (int k = 0; k < frame_->nb_samples; ++k) {
        for (int c = 0; c < 2; ++c) {
          int from = std::min(c, channels - 1);
          float value = frame_->format == AV_SAMPLE_FMT_FLTP
                            ? reinterpret_cast<const float*>(frame_->extended_data[from])[k]
                            : reinterpret_cast<const float*>(frame_->extended_data[0])[k * channels + from];
          samples.push_back(value);
        }
      }
      av_frame_unref(frame_);
    }
    return true;
  }

  // The RMS level of one channel from frame `from` on, in dBFS.
  double rmsDBFS(int channel, size_t from = 0) const {
    double sum = 0;
    size_t n = 0;
    for (size_t k = from; 2 * k + 1 < samples.size(); ++k) {
      double v = samples[2 * k + static_cast<size_t>(channel)];
      sum += v * v;
      ++n;
    }
    return n ? 10 * std::log10(sum / static_cast<double>(n) + 1e-30) : -300;
  }

  // The median level of the 20 ms blocks from frame `from` on that carry sound (above
  // -50 dBFS), and how many there are: the silence a starved capture fills in stays out.
  std::pair<double, size_t> soundingDBFS(int channel, size_t from = 0) const {
    constexpr size_t block = 960;
    std::vector<double> levels;
    for (size_t start = from; 2 * (start + block) <= samples.size(); start += block) {
      double sum = 0;
      for (size_t k = start; k < start + block; ++k) {
        double v = samples[2 * k + static_cast<size_t>(channel)];
        sum += v * v;
      }
      double level = 10 * std::log10(sum / block + 1e-30);
      if (level > -50) levels.push_back(level);
    }
    if (levels.empty()) return {-300, 0};
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return {levels[levels.size() / 2], levels.size()};
  }

  std::vector<float> samples;

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace kelo::testing
