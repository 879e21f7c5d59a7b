#include "server/video/encode/X265Session.h"

#include <x265.h>

#include <mutex>

namespace kelo {

namespace {

constexpr int keyIntervalSeconds = 60;
// libx265 needs one size of coding tree unit across every encoder of a process, and pictures
// of at least one unit: smaller ones are padded up to it.
constexpr uint32_t treeUnitSize = 32;

// libx265 keeps tables that all its encoders share (a motion-vector cost table of 256 KB per
// quantiser used) until told to free them, which is safe only while no encoder exists. The
// last session to go frees them, so a service that has stopped encoding does not keep them.
std::mutex sessionsLock;
int sessions = 0;

void sessionOpened() {
  std::lock_guard lock(sessionsLock);
  ++sessions;
}

void sessionEnded() {
  std::lock_guard lock(sessionsLock);
  if (--sessions == 0) x265_cleanup();
}

void applyRate(x265_param& param, int bitsPerSecond) {
  int kbps = SoftwareVideoSession::kilobits(bitsPerSecond);
  param.rc.rateControlMode = X265_RC_ABR;
  param.rc.bitrate = kbps;
  param.rc.vbvMaxBitrate = kbps;
  param.rc.vbvBufferSize = kbps;  // one second at the rate
}

}  // namespace

X265Session::X265Session(const VideoSessionRequest& request)
    : SoftwareVideoSession(request, identifier, static_cast<int>(treeUnitSize)) {
  sessionOpened();
}

X265Session::~X265Session() {
  invalidate();
  if (param_) x265_param_free(param_);
  sessionEnded();
}

std::unique_ptr<X265Session> X265Session::open(const VideoSessionRequest& request) {
  std::unique_ptr<X265Session> session(new X265Session(request));
  session->param_ = x265_param_alloc();
  if (!session->param_) return nullptr;
  x265_param& param = *session->param_;
  if (x265_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return nullptr;
  int fps = request.frameRate > 0 ? request.frameRate : 30;
  param.logLevel = X265_LOG_ERROR;
  param.internalCsp = X265_CSP_I420;
  param.sourceWidth = session->converted_.codedWidth();
  param.sourceHeight = session->converted_.codedHeight();
  param.fpsNum = static_cast<uint32_t>(fps);
  param.fpsDenom = 1;
  param.maxCUSize = treeUnitSize;
  param.minCUSize = 8;
  param.frameNumThreads = 1;
  param.bframes = 0;
  param.lookaheadDepth = 0;
  param.bOpenGOP = 0;
  param.keyframeMax = fps * keyIntervalSeconds;
  param.scenecutThreshold = 0;
  param.bRepeatHeaders = 0;
  param.bAnnexB = 0;
  param.bEmitInfoSEI = 0;
  param.bEmitHRDSEI = 0;
  param.vui.bEnableVideoSignalTypePresentFlag = 1;
  param.vui.bEnableColorDescriptionPresentFlag = 1;
  param.vui.videoFormat = 5;  // unspecified
  param.vui.bEnableVideoFullRangeFlag = 0;
  param.vui.colorPrimaries = 1;  // BT.709
  param.vui.transferCharacteristics = 1;
  param.vui.matrixCoeffs = 1;
  applyRate(param, request.bitrate);
  if (x265_param_apply_profile(&param, "main") < 0) return nullptr;
  if (!session->start()) return nullptr;
  return session;
}

bool X265Session::start() {
  encoder_ = x265_encoder_open(param_);
  if (!encoder_) return false;
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  parameterSets_.clear();
  if (x265_encoder_headers(encoder_, &nals, &count) < 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (nals[i].type == NAL_UNIT_VPS || nals[i].type == NAL_UNIT_SPS || nals[i].type == NAL_UNIT_PPS)
      addParameterSet(nals[i].payload, nals[i].sizeBytes);
  }
  return parameterSets_.size() >= 3;
}

void X265Session::close() {
  if (encoder_) x265_encoder_close(encoder_);
  encoder_ = nullptr;
}

void X265Session::applyBitrate(int bitsPerSecond) {
  if (!param_) return;
  applyRate(*param_, bitsPerSecond);
  reopen_ = true;
}

int X265Session::encode(const VideoPixelBuffer& picture, int64_t ptsMicros,
                        const std::optional<VideoFrameProperties>& properties, Handler done) {
  if (!param_ || !convert(picture)) return -1;
  if (reopen_) {
    reopen_ = false;
    close();
    if (!start()) {
      close();
      return -2;
    }
  }
  if (!encoder_) return -1;

  x265_picture in;
  x265_picture_init(param_, &in);
  in.colorSpace = X265_CSP_I420;
  in.bitDepth = 8;
  for (int i = 0; i < 3; ++i) {
    in.planes[i] = converted_.plane(i);
    in.stride[i] = converted_.stride(i);
  }
  in.pts = ptsMicros;
  in.sliceType = properties && properties->forceKeyFrame ? X265_TYPE_IDR : X265_TYPE_AUTO;

  x265_picture out;
  x265_picture_init(param_, &out);
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  int frames = x265_encoder_encode(encoder_, &nals, &count, &in, &out);
  if (frames < 0) return frames;

  VideoSessionOutput output;
  if (frames == 0 || count == 0) {
    output.dropped = true;
  } else {
    VideoEncodedSample sample;
    std::string data;
    for (uint32_t i = 0; i < count; ++i)
      data.append(reinterpret_cast<const char*>(nals[i].payload), nals[i].sizeBytes);
    sample.data = std::move(data);
    sample.format = VideoParameterSets{parameterSets_, 4};
    sample.notSync = out.sliceType != X265_TYPE_IDR;
    output.sample = std::move(sample);
  }
  done(std::move(output));
  return 0;
}

void X265Session::invalidate() {
  close();
}

}  // namespace kelo
