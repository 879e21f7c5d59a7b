#include "AccessUnitDecoder.h"

#include "server/video/encode/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <stdexcept>

namespace kelo::testing {

AccessUnitDecoder::AccessUnitDecoder(VideoCodec codec) {
  const AVCodec* decoder =
      avcodec_find_decoder(codec == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (!decoder) throw std::runtime_error("no decoder");
  context_ = avcodec_alloc_context3(decoder);
  context_->thread_count = 1;
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(context_, decoder, nullptr) < 0) throw std::runtime_error("decoder open failed");
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
}

AccessUnitDecoder::~AccessUnitDecoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

std::optional<AccessUnitDecoder::Picture> AccessUnitDecoder::decode(const std::string& unit) {
  if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) return std::nullopt;
  std::memcpy(packet_->data, unit.data(), unit.size());
  int sent = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  if (sent < 0) return std::nullopt;
  if (avcodec_receive_frame(context_, frame_) < 0) return std::nullopt;
  Picture picture;
  picture.width = frame_->width;
  picture.height = frame_->height;
  picture.key = frame_->key_frame != 0;
  if (frame_->format == AV_PIX_FMT_YUV420P) {
    auto copyPlane = [&](int index, int w, int h, std::vector<uint8_t>& out) {
      out.resize(static_cast<size_t>(w) * h);
      for (int row = 0; row < h; ++row)
        std::memcpy(out.data() + static_cast<size_t>(row) * w,
                    frame_->data[index] + static_cast<ptrdiff_t>(row) * frame_->linesize[index], w);
    };
    copyPlane(0, picture.width, picture.height, picture.luma);
    copyPlane(1, picture.width / 2, picture.height / 2, picture.cb);
    copyPlane(2, picture.width / 2, picture.height / 2, picture.cr);
  }
  av_frame_unref(frame_);
  return picture;
}

std::vector<int> nalTypes(VideoCodec codec, const std::string& unit) {
  std::vector<int> types;
  for (const auto& nal : VideoEncoder::nalUnits(unit)) {
    auto first = static_cast<uint8_t>(nal[0]);
    types.push_back(codec == VideoCodec::h264 ? (first & 0x1F) : ((first >> 1) & 0x3F));
  }
  return types;
}

}  // namespace kelo::testing
