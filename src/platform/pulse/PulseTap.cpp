#include "platform/pulse/PulseTap.h"

#include "base/Log.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace kelo::platform {

namespace {

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

uint64_t monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr uint32_t frameBytes = PulseTap::channels * 4;
// The server's name for the monitor of whatever sink is the default.
constexpr const char* defaultMonitor = "@DEFAULT_MONITOR@";

}  // namespace

PulseTap::PulseTap(std::unique_ptr<PulseConnection> connection, Output output, std::optional<uint32_t> sinkInput)
    : connection_(std::move(connection)), output_(std::move(output)), sinkInput_(sinkInput) {}

PulseTap::~PulseTap() { stop(); }

pa_stream* PulseTap::open(const std::string& monitor) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
  pa_stream* stream = pa_stream_new(connection_->context(), "Kelo Desk audio tap", &spec, nullptr);
  if (!stream) return nullptr;
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* raw) { signalLoop(static_cast<PulseTap*>(raw)->connection_->loop()); }, this);
  pa_stream_set_read_callback(stream, &PulseTap::onRead, this);
  // Each of these breaks the stream's count of frames against time.
  auto restart = [](pa_stream*, void* raw) { static_cast<PulseTap*>(raw)->clock_.restart(); };
  pa_stream_set_suspended_callback(stream, restart, this);
  pa_stream_set_overflow_callback(
      stream,
      [](pa_stream*, void* raw) {
        static_cast<PulseTap*>(raw)->clock_.restart();
        log("audio: the tap read too late and the sound server dropped some of its sound; its times start over");
      },
      this);
  pa_stream_set_moved_callback(
      stream,
      [](pa_stream*, void* raw) {
        auto* self = static_cast<PulseTap*>(raw);
        self->clock_.restart();
        // The server moves a stream whose source went away; the default's monitor is where it belongs.
        if (!self->sinkInput_) self->checkDefault();
      },
      this);
  if (sinkInput_ && pa_stream_set_monitor_stream(stream, *sinkInput_) < 0) {
    pa_stream_unref(stream);
    return nullptr;
  }
  // Without an adjusted latency a null sink's monitor hands its data over in 2 s bursts.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));
  // A player's probe stays with its player; the default's tap is moved by this tap itself.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (sinkInput_ ? PA_STREAM_DONT_MOVE : 0));
  if (pa_stream_connect_record(stream, monitor.c_str(), &attr, flags) < 0) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

void PulseTap::start(AudioIOCallback callback) {
  PulseConnection::Lock lock(*connection_);
  if (stream_) throw AudioTapError(AudioTapError::Step::start, "already started");
  callback_ = std::move(callback);
  clock_.restart();
  stream_ = open(output_.monitor);
  if (!stream_) throw AudioTapError(AudioTapError::Step::registerIO, connection_->lastError());
  for (;;) {
    auto state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      std::string error = connection_->lastError();
      release();
      throw AudioTapError(AudioTapError::Step::start, error);
    }
    pa_threaded_mainloop_wait(connection_->loop());
  }
  if (sinkInput_) return;
  pa_context_set_subscribe_callback(connection_->context(), &PulseTap::onEvent, this);
  track(pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
  // The default may have changed between finding it and subscribing.
  checkDefault();
}

void PulseTap::stop() {
  PulseConnection::Lock lock(*connection_);
  release();
}

void PulseTap::release() {
  pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
  // Nothing that is still under way may call back into a tap that is going.
  for (auto* operation : operations_) {
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  operations_.clear();
  releaseStream();
}

void PulseTap::releaseStream() {
  if (!stream_) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseTap::track(pa_operation* operation) {
  std::erase_if(operations_, [](pa_operation* o) {
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) return false;
    pa_operation_unref(o);
    return true;
  });
  if (operation) operations_.push_back(operation);
}

void PulseTap::onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* raw) {
  // The default output is the server's: its change is a change of the server.
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
    static_cast<PulseTap*>(raw)->checkDefault();
  }
}

void PulseTap::checkDefault() {
  if (!stream_) return;
  // Moved at once by the server's own name for the default's monitor (a move to where the
  // stream is changes nothing, and says nothing); which output that is, is asked beside it,
  // for the line that tells of the move. A stream still opening is opened there anyway.
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
    track(pa_context_move_source_output_by_name(
        connection_->context(), pa_stream_get_index(stream_), defaultMonitor,
        [](pa_context*, int success, void* raw) { static_cast<PulseTap*>(raw)->moved(success != 0); }, this));
  }
  track(pa_context_get_sink_info_by_name(
      connection_->context(), "@DEFAULT_SINK@",
      [](pa_context*, const pa_sink_info* sink, int eol, void* raw) {
        auto* self = static_cast<PulseTap*>(raw);
        if (eol != 0 || !sink || !sink->monitor_source_name || !self->stream_) return;
        Output next{sink->name ? sink->name : "", sink->description ? sink->description : "", sink->monitor_source_name};
        if (next.monitor == self->output_.monitor) return;
        self->output_ = next;
        log("audio: the tap follows the default output to \"" + next.description + "\" (" + next.monitor + ")");
      },
      this));
}

void PulseTap::moved(bool success) {
  if (!stream_ || success) return;
  // Refused (a server that will not move it, or the monitor went meanwhile): a new stream.
  releaseStream();
  stream_ = open(defaultMonitor);
  if (!stream_) {
    log("audio: the tap cannot follow the default output (" + connection_->lastError() + ")");
    return;
  }
  clock_.restart();
}

void PulseTap::onRead(pa_stream* stream, size_t, void* raw) {
  auto* self = static_cast<PulseTap*>(raw);
  size_t readable = pa_stream_readable_size(stream);
  if (readable == static_cast<size_t>(-1) || readable == 0) return;
  // Times after a loss move with it: said, as a reader of the stream sees the step.
  if (double lost = self->clock_.arrived(monotonicNow(), static_cast<int64_t>(readable / frameBytes)); lost > 0)
    log("audio: the sound server lost " + std::to_string(std::lround(lost)) + " ms of sound; the times after it move by as much");
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0) return;
    if (bytes == 0) return;
    uint64_t date = self->clock_.date(static_cast<int64_t>(bytes / frameBytes));
    // A hole is time the server lost: as zeros it keeps the frames after it in place.
    if (!data) {
      if (self->zeros_.size() < bytes / 4) self->zeros_.resize(bytes / 4);
      data = self->zeros_.data();
    }
    AudioBuffer buffer{data, static_cast<uint32_t>(bytes), channels};
    self->callback_(std::span<const AudioBuffer>(&buffer, 1), date);
    pa_stream_drop(stream);
  }
}

}  // namespace kelo::platform
