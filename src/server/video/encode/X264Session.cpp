#include "server/video/encode/X264Session.h"

#include <x264.h>

#include <algorithm>

#include "base/system/Processors.h"

namespace kelo {

namespace {

constexpr int keyIntervalSeconds = 60;

// One slice per thread, half the processors this process may use. Beyond six, a 1080p picture
// gains nothing and the threads of several streams and of the capture start to compete;
// measured in bench/encoder.
int sliceThreads() {
  int cores = static_cast<int>(usableProcessors());
  return std::clamp(cores / 2, 1, 6);
}

void applyRate(x264_param_t& param, int bitsPerSecond) {
  int kbps = SoftwareVideoSession::kilobits(bitsPerSecond);
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = kbps;
  param.rc.i_vbv_max_bitrate = kbps;
  param.rc.i_vbv_buffer_size = kbps;  // one second at the rate
}

}  // namespace

X264Session::X264Session(const VideoSessionRequest& request)
    : SoftwareVideoSession(request, identifier) {}

X264Session::~X264Session() { invalidate(); }

std::unique_ptr<X264Session> X264Session::open(const VideoSessionRequest& request) {
  x264_param_t param;
  if (x264_param_default_preset(&param, "superfast", "zerolatency") < 0) return nullptr;
  int fps = request.frameRate > 0 ? request.frameRate : 30;
  param.i_log_level = X264_LOG_ERROR;
  param.i_csp = X264_CSP_I420;
  std::unique_ptr<X264Session> session(new X264Session(request));
  param.i_width = session->converted_.codedWidth();
  param.i_height = session->converted_.codedHeight();
  param.i_fps_num = static_cast<uint32_t>(fps);
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = 1'000'000;
  param.b_vfr_input = 0;
  param.i_threads = sliceThreads();
  param.b_sliced_threads = 1;
  param.i_bframe = 0;
  param.i_keyint_max = fps * keyIntervalSeconds;
  param.i_scenecut_threshold = 0;
  // Weighted prediction pays only in fades. It keeps a weighted copy of the reference picture
  // (1.7 MB at 1600×900) and made each picture's encode 15–30 % slower at that size.
  param.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  param.b_annexb = 0;
  param.b_repeat_headers = 0;
  param.b_aud = 0;
  param.vui.b_fullrange = 0;
  param.vui.i_colorprim = 1;  // BT.709
  param.vui.i_transfer = 1;
  param.vui.i_colmatrix = 1;
  applyRate(param, request.bitrate);
  if (x264_param_apply_profile(&param, "high") < 0) return nullptr;

  session->encoder_ = x264_encoder_open(&param);
  if (!session->encoder_) return nullptr;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(session->encoder_, &nals, &count) < 0) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
      session->addParameterSet(nals[i].p_payload, static_cast<size_t>(nals[i].i_payload));
  }
  if (session->parameterSets_.size() < 2) return nullptr;
  return session;
}

void X264Session::applyBitrate(int bitsPerSecond) {
  if (!encoder_) return;
  x264_param_t param;
  x264_encoder_parameters(encoder_, &param);
  applyRate(param, bitsPerSecond);
  x264_encoder_reconfig(encoder_, &param);
}

int X264Session::encode(const VideoPixelBuffer& picture, int64_t ptsMicros,
                        const std::optional<VideoFrameProperties>& properties, Handler done) {
  if (!encoder_ || !convert(picture)) return -1;
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    in.img.plane[i] = converted_.plane(i);
    in.img.i_stride[i] = converted_.stride(i);
  }
  in.i_pts = ptsMicros;
  in.i_type = properties && properties->forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;

  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
  if (size < 0) return size;

  VideoSessionOutput output;
  if (size == 0) {
    output.dropped = true;
  } else {
    VideoEncodedSample sample;
    std::string data;
    data.reserve(static_cast<size_t>(size));
    for (int i = 0; i < count; ++i)
      data.append(reinterpret_cast<const char*>(nals[i].p_payload), static_cast<size_t>(nals[i].i_payload));
    sample.data = std::move(data);
    sample.format = VideoParameterSets{parameterSets_, 4};
    sample.notSync = !out.b_keyframe;
    output.sample = std::move(sample);
  }
  done(std::move(output));
  return 0;
}

void X264Session::invalidate() {
  if (encoder_) x264_encoder_close(encoder_);
  encoder_ = nullptr;
}

}  // namespace kelo
