#include "server/video/stream/VideoStreamLoop.h"

#include "base/Log.h"
#include "server/video/stream/RefineSchedule.h"
#include "server/video/flow/StreamFlow.h"
#include "server/video/flow/StreamFlowSummary.h"
#include "server/video/flow/StreamNetProfile.h"
#include "server/video/flow/StreamRateMeter.h"
#include "server/video/flow/StrictTiming.h"
#include "server/video/encode/VideoEncoder.h"
#include "server/video/encode/VideoEncoderBackends.h"
#include "server/video/stream/VideoStreamWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

namespace kelo {

const char* videoPictureKindName(VideoPictureKind kind) {
  switch (kind) {
    case VideoPictureKind::key: return "key";
    case VideoPictureKind::delta: return "delta";
    case VideoPictureKind::refine: return "refine";
    case VideoPictureKind::keepalive: return "keepalive";
  }
  return "delta";
}

namespace {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
constexpr int minBitrate = 50'000;
constexpr size_t maxSentShapes = 32;

double rounded(double value, double unit) { return std::round(value / unit) * unit; }

std::string format1(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Lets the flow and the cursor feed wake the source for as long as the loop runs, and no
// longer: an acknowledgement may still hold the flow after the stream ended.
struct WakeTarget {
  std::mutex lock;
  VideoPictureSource* source = nullptr;

  void wake() {
    std::lock_guard guard(lock);
    if (source) source->wake();
  }
  void clear() {
    std::lock_guard guard(lock);
    source = nullptr;
  }
};

enum class Want { live, refine, keepalive };

const char* wantName(Want want) {
  switch (want) {
    case Want::live: return "live";
    case Want::refine: return "refine";
    case Want::keepalive: return "keepalive";
  }
  return "live";
}

class StreamLoop {
 public:
  StreamLoop(VideoPictureSource& source, VideoStreamSink& sink, const VideoStreamOptions& options,
             const VideoStreamRuntime& runtime, std::shared_ptr<VideoEncoderBackend> backend)
      : source_(source),
        sink_(sink),
        options_(options),
        tuning_(options.tuning),
        clock_(runtime.clock ? *runtime.clock : Clock::real()),
        sleep_(runtime.sleep),
        pacing_(dynamic_cast<VideoStreamPacing*>(&sink)),
        feed_(source.cursorFeed()),
        encoder_(std::move(backend), options.codec, std::max(tuning_.startKbps * 1000, minBitrate),
                 static_cast<int>(std::lround(1.0 / options.interval))),
        refine_(RefineSchedule::from(tuning_)),
        wakeTarget_(std::make_shared<WakeTarget>()) {
    if (!sleep_) {
      Clock* clock = &clock_;
      sleep_ = [clock](double seconds) { StrictTiming::sleep(*clock, seconds); };
    }
    encoder_.setLTR(options.ltr);
    wakeTarget_->source = &source;
  }

  void run() {
    setUp();
    try {
      if (!sink_.isClosed()) {
        while (turn() && !sink_.isClosed()) {
        }
      }
    } catch (...) {
      end();
      throw;
    }
    end();
  }

 private:
  std::function<void()> wakeHandler() const {
    std::weak_ptr<WakeTarget> weak = wakeTarget_;
    return [weak] {
      if (auto target = weak.lock()) target->wake();
    };
  }

  void setUp() {
    double now = clock_.now();
    if (!pacing_ && options_.streamID) {
      StreamFlowController controller(tuning_, {}, options_.interval);
      Clock* clock = &clock_;
      flow_ = std::make_shared<StreamFlow>(*options_.streamID, options_.label, std::move(controller),
                                           [clock] { return clock->now(); }, wakeHandler());
      {
        std::lock_guard guard(flow_->lock);
        flow_->controller.apply(StreamNetProfile::choose(std::nullopt, tuning_));
      }
      StreamFlowRegistry::registerFlow(flow_);
    }
    window_ = freshWindow();
    lastStats_ = now;
    if (feed_) feed_->setOnChange(wakeHandler());
    source_.captureWindow();
  }

  void end() {
    if (flow_) {
      StreamFlowRegistry::unregister(flow_);
      flow_->finish();
    }
    encoder_.invalidate();
    if (feed_) feed_->setOnChange(nullptr);
    wakeTarget_->clear();
  }

  VideoStreamWindow freshWindow() const {
    VideoStreamWindow window;
    if (feed_) window.cursorParts = 0;
    if (pacing_) window.missed = VideoStreamWindow::Missed{};
    return window;
  }

  void setBitrateFromRequest(int bitsPerSecond) {
    int next = std::max(bitsPerSecond, minBitrate);
    if (next != encoder_.bitrate()) encoder_.setBitrate(next);
  }

  // Turn step 3: the flow's actions and the acknowledgement-silence rule.
  void steer(double now) {
    if (flow_) {
      std::vector<StreamFlowAction> actions;
      bool switchedOff = false;
      {
        std::lock_guard guard(flow_->lock);
        actions.swap(flow_->pending);
      }
      for (const auto& action : actions) {
        if (action.kind == StreamFlowAction::Kind::bitrate) {
          setBitrateFromRequest(static_cast<int>(std::min<int64_t>(int64_t{action.value} * 1000, INT32_MAX)));
        }
      }
      {
        std::lock_guard guard(flow_->lock);
        auto& c = flow_->controller;
        if (c.acksStarted && !c.disabled && !c.outstanding.empty()) {
          double since = std::max(c.outstanding.front().sentAt, c.lastAckAt.value_or(minusInfinity));
          if (now >= tuning_.disableAfter + since) {
            c.disabled = true;
            c.outstanding.clear();
            switchedOff = true;
          }
        }
      }
      if (switchedOff) {
        log(options_.label + ": no ack for " + std::to_string(static_cast<int64_t>(tuning_.disableAfter)) +
            " s; flow-control window off for this stream");
      }
    } else if (pacing_) {
      if (auto asked = pacing_->takePendingBitrate()) setBitrateFromRequest(*asked);
    }
  }

  // Turn step 5; false when the write failed.
  bool sendCursor(double now) {
    if (!feed_) return true;
    auto [cursor, shape] = feed_->currentCursor();
    bool newShape = shape && !sentShapes_.contains(shape->id);
    if (lastCursor_ && *lastCursor_ == cursor && !newShape) return true;
    if (now - lastCursorAt_ < tuning_.cursorMinInterval) {
      nextWake_ = std::min(nextWake_, lastCursorAt_ + tuning_.cursorMinInterval);
      return true;
    }
    auto bytes = sink_.sendCursor(cursor, newShape ? shape : std::nullopt);
    if (!bytes) return false;
    if (newShape) {
      if (sentShapes_.size() >= maxSentShapes) sentShapes_.clear();
      sentShapes_.insert(shape->id);
    }
    meter_.add(*bytes, now);
    cursorTotal_ += 1;
    *window_.cursorParts += 1;
    lastCursor_ = cursor;
    lastCursorAt_ = now;
    return true;
  }

  // Turn step 12; false when the source ended.
  bool wait(uint64_t token, std::optional<double> base) {
    double now2 = clock_.now();
    double from = base.value_or(now2);
    double deadline = nextWake_;
    if (sentAny_) deadline = std::min(deadline, std::max(from, lastSend_ + tuning_.keepalive));
    if (refine_.next) deadline = std::min(deadline, std::max(from, *refine_.next));
    if (flow_) {
      std::lock_guard guard(flow_->lock);
      const auto& c = flow_->controller;
      if (c.keyPending) {
        deadline = std::min(deadline, std::max(from, c.lastKeyAt.value_or(minusInfinity) + tuning_.keyMinInterval));
      }
      if (auto stall = c.stallDeadline()) deadline = std::min(deadline, *stall);
    }
    return source_.waitForFrame(token, now2 + std::max(deadline - now2, 0.002));
  }

  bool refreshWanted(double now) {
    if (pacing_) return needKey_ || pacing_->wantsRefresh(now);
    if (needKey_) return true;
    if (!flow_) return false;
    std::lock_guard guard(flow_->lock);
    const auto& c = flow_->controller;
    return c.keyPending && now >= c.lastKeyAt.value_or(minusInfinity) + tuning_.keyMinInterval;
  }

  // One turn; false ends the stream.
  bool turn() {
    uint64_t token = source_.changeToken();
    double now = clock_.now();
    if (options_.statsInterval && now - lastStats_ >= *options_.statsInterval) {
      emitStats(now);
      lastStats_ = now;
    }
    steer(now);
    nextWake_ = now + tuning_.idleCheck;
    if (!sendCursor(now)) return false;

    auto newest = source_.newestID();
    bool refresh = refreshWanted(now);
    Want want;
    if (newest && (!sentAny_ || *newest != lastSentID_ || refresh)) {
      double remaining = options_.interval - (now - lastEncode_);
      // A picture is taken when the capture delivers it: counted from the last sent picture's
      // capture, the interval lets a picture one capture tick newer (give or take its jitter)
      // go at once. Counted from the encode alone, the wait for the next tick added the
      // capture-to-encode delay to every picture again, and that delay never shrank.
      if (lastPictureAt_) remaining = std::min(remaining, options_.interval * 0.9 - (now - *lastPictureAt_));
      if (remaining > 0) {
        double seconds = std::min(std::max(nextWake_ - now, 0.001), remaining);
        sleep_(seconds);
        if (pacing_) picture_.sleepMs += seconds * 1000;
        return true;
      }
      want = Want::live;
    } else if (refine_.next && now >= *refine_.next) {
      want = Want::refine;
    } else if (sentAny_ && now - lastSend_ >= tuning_.keepalive) {
      want = Want::keepalive;
    } else {
      return wait(token, std::nullopt);
    }

    if (flow_) {
      StreamFlowGate gate;
      {
        std::lock_guard guard(flow_->lock);
        auto& c = flow_->controller;
        gate = c.gate(now);
        if (gate.kind == StreamFlowGate::Kind::probe) {
          c.probes += 1;
        } else if (gate.kind == StreamFlowGate::Kind::wait) {
          std::optional<uint64_t> frame = newest ? std::optional<uint64_t>(newest->frame) : std::nullopt;
          if (!heldBack_ || *heldBack_ != frame) {
            c.windowLimitedCount += 1;
            c.lastWindowLimitedAt = now;
            heldBack_ = frame;
          }
        }
      }
      if (gate.kind == StreamFlowGate::Kind::wait) {
        nextWake_ = std::min(nextWake_, gate.until);
        return wait(token, gate.until);
      }
    } else if (pacing_ && !pacing_->mayWrite()) {
      picture_.refusals += 1;
      if (!picture_.firstRefusal) picture_.firstRefusal = now;
      auto record = pacing_->takeClosedGate();
      if (!picture_.gate) picture_.gate = std::move(record);
      if (newest != heldID_) {
        heldID_ = newest;
        heldPictureAt_ = now;
        // The loop may see the picture well after the capture stored it (it slept, or
        // waited out an earlier hold): the next one is due an interval after the capture.
        if (auto published = source_.newestPublishedAt())
          heldPictureAt_ = std::min(now, now - (clock_.wallMillisPrecise() - *published) / 1000);
      }
      // Held by the frame interval alone (the link's frame rate below the stream's), the gate
      // opens at a known time, and the refused picture ages until then. When the capture's
      // next picture is due soon after the opening, that one goes instead, fresh as it comes
      // (a new picture wakes the loop), and the held one only a quarter interval past its
      // due time if it does not come (a screen that stopped changing). Polled, every picture
      // waited for the gate, half a capture interval on average.
      double until = now + 0.004;
      if (auto opensIn = pacing_->opensIn()) {
        const double opensAt = now + *opensIn + 0.0001;  // a rounding past it
        const double nextDue = heldPictureAt_ + options_.interval;
        until = nextDue - opensAt <= options_.interval / 2 ? std::max(opensAt, nextDue + options_.interval / 4) : opensAt;
      }
      nextWake_ = std::min(nextWake_, until);
      return wait(token, until);
    }

    return encodeAndSend(token, want, refresh);
  }

  bool encodeAndSend(uint64_t token, Want want, bool refresh) {
    const int64_t current = encoder_.bitrate();
    int64_t cap = int64_t{tuning_.maxKbps} * 1000;
    bool congested = false;
    if (flow_) {
      std::lock_guard guard(flow_->lock);
      const auto& c = flow_->controller;
      if (c.profile) cap = std::min(cap, int64_t{c.profile->maxKbps} * 1000);
      auto delay = c.queueDelayMin();
      congested = delay && *delay > tuning_.congestedDelay;
    }
    const double fps = 1.0 / options_.interval;
    int64_t inner = std::min(std::max(2 * current, int64_t{tuning_.refineMinBitrate}), cap);
    if (pacing_) inner = std::min(inner, static_cast<int64_t>(tuning_.refineEvery * fps * static_cast<double>(current)));
    const int64_t raised = congested ? current : std::max(inner, current);
    double budget = static_cast<double>(current) / 8;
    if (fps > 1) budget /= fps;
    const bool boosted = want == Want::refine && raised != current;
    if (boosted) encoder_.setBitrate(static_cast<int>(std::max<int64_t>(raised, minBitrate)));

    double start = clock_.now();
    if (pacing_ && picture_.firstRefusal) {
      picture_.heldMs += (start - *picture_.firstRefusal) * 1000;
      picture_.firstRefusal.reset();
    }
    auto picture = source_.latest([this](int width, int height) { return encoder_.makeInputBuffer(width, height); });
    std::optional<VideoEncodeResult> result;
    if (picture) {
      bool forceKey = refresh;
      VideoEncodeOptions encodeOptions;
      if (pacing_) {
        auto [sinkKey, sinkOptions] = pacing_->encodeOptions(start);
        forceKey = needKey_ || sinkKey;
        encodeOptions = std::move(sinkOptions);
      }
      result = encoder_.encodeFrame(picture->buffer, start, forceKey, encodeOptions, 0.5);
    }
    double end = clock_.now();
    if (boosted) encoder_.setBitrate(static_cast<int>(std::max<int64_t>(current, minBitrate)));

    if (!picture) {
      if (want == Want::refine) refine_.next.reset();
      return wait(token, std::nullopt);
    }
    switch (result->kind) {
      case VideoEncodeResult::Kind::failed:
        failures_ += 1;
        if (failures_ >= tuning_.maxEncodeFailures) {
          log(options_.label + ": " + rawValue(options_.codec) + " failed " + std::to_string(failures_) +
              "x in a row; ending the stream (the client reopens)");
          return false;
        }
        needKey_ = true;
        return true;
      case VideoEncodeResult::Kind::dropped:
        window_.drops += 1;
        if (options_.trace) {
          options_.trace("drop", Json{{"seq", picture->id.frame}, {"encMs", rounded((end - start) * 1000, 0.001)}});
        }
        if (want == Want::refine) refine_.noteRefined(end, std::nullopt, budget);
        lastSend_ = end;
        lastEncode_ = end;
        return true;
      case VideoEncodeResult::Kind::unit:
        break;
    }
    return sendUnit(*result->unit, *picture, want, start, end, budget);
  }

  bool sendUnit(const VideoAccessUnit& unit, const VideoSourceFrame& picture, Want want, double start, double end,
                double budget) {
    double ms = (end - start) * 1000;
    encodeAverage_ = encodeAverage_ ? *encodeAverage_ + (ms - *encodeAverage_) * 0.2 : ms;
    window_.encodeMs.push_back(ms);
    const bool samePicture = sentAny_ && picture.id == lastSentID_;
    VideoPictureKind kind = VideoPictureKind::delta;
    if (unit.isKey) {
      kind = VideoPictureKind::key;
    } else if (samePicture && want == Want::refine) {
      kind = VideoPictureKind::refine;
    } else if (samePicture && want == Want::keepalive) {
      kind = VideoPictureKind::keepalive;
    }
    auto sent = sink_.sendPicture(unit, kind, picture.publishedAt);
    if (!sent) return false;
    double sentAt = clock_.now();
    lastSend_ = sentAt;
    sentAny_ = true;
    const auto size = static_cast<int64_t>(unit.data.size());
    if (flow_) {
      std::lock_guard guard(flow_->lock);
      flow_->controller.pictureSent(sent->seq, sentAt, sent->bytes);
    }
    meter_.add(sent->bytes, sentAt);
    if (unit.isKey) {
      keyTotal_ += 1;
      window_.keys += 1;
      lastKeySize_ = size;
      needKey_ = false;
      if (flow_) {
        std::lock_guard guard(flow_->lock);
        flow_->controller.lastKeyAt = sentAt;
        flow_->controller.keyPending = false;
      }
    }
    if (samePicture && want == Want::refine) {
      window_.refines += 1;
      refine_.noteRefined(sentAt, size, budget);
    } else if (samePicture && want == Want::keepalive) {
      window_.keepalives += 1;
    } else {
      if (samePicture) {
        window_.keepalives += 1;
      } else {
        window_.live += 1;
      }
      lastSentID_ = picture.id;
      if (picture.publishedAt) {
        lastPictureAt_ = clock_.now() - (clock_.wallMillisPrecise() - *picture.publishedAt) / 1000;
      }
      refine_.restart(sentAt);
    }
    const double previousEncode = lastEncode_;
    failures_ = 0;
    lastEncode_ = start;
    lastWidth_ = unit.width;
    if (pacing_) notePacedPicture(unit, picture, *sent, kind, want, start, end, sentAt, previousEncode);
    return true;
  }

  void notePacedPicture(const VideoAccessUnit& unit, const VideoSourceFrame& picture, const VideoSinkSent& sent,
                        VideoPictureKind kind, Want want, double start, double end, double sentAt,
                        double previousEncode) {
    int64_t missed = 0;
    if (lastSentFrame_) {
      int64_t gap = static_cast<int64_t>(picture.id.frame) - static_cast<int64_t>(*lastSentFrame_) - 1;
      missed = std::max<int64_t>(gap, 0);
    }
    lastSentFrame_ = picture.id.frame;
    const bool held = picture_.refusals > 0;
    if (held) {
      window_.missed->held += static_cast<int>(missed);
    } else {
      window_.missed->busy += static_cast<int>(missed);
    }
    window_.missed->heldMs += picture_.heldMs;
    window_.bytes.push_back(static_cast<int64_t>(unit.data.size()));
    if (options_.trace) {
      Json event = {
          {"seq", picture.id.frame},
          {"frame", sent.seq},
          {"kind", videoPictureKindName(kind)},
          {"want", wantName(want)},
          {"w", unit.width},
          {"h", unit.height},
          {"bytes", unit.data.size()},
          {"encMs", rounded((end - start) * 1000, 0.001)},
          {"bitrate", encoder_.bitrate()},
          {"sinceLastMs", std::isfinite(previousEncode) ? Json(rounded((start - previousEncode) * 1000, 0.001)) : Json()},
          {"missed", missed},
          {"cause", missed > 0 ? Json(held ? "held" : "busy") : Json()},
          {"heldChecks", picture_.refusals},
          {"heldMs", rounded(picture_.heldMs, 0.001)},
          {"capSleepMs", rounded(picture_.sleepMs, 0.001)},
          {"sendMs", rounded((sentAt - end) * 1000, 0.001)},
      };
      if (picture.publishedAt) {
        double wallAtStart = clock_.wallMillisPrecise() - (clock_.now() - start) * 1000;
        event["capWaitMs"] = rounded(wallAtStart - *picture.publishedAt, 0.001);
        event["capToSentMs"] = rounded(clock_.wallMillisPrecise() - *picture.publishedAt, 0.001);
      }
      if (picture_.gate) event["gate"] = *picture_.gate;
      options_.trace("enc", event);
    }
    picture_ = PictureHold{};
  }

  void emitStats(double now) {
    double elapsed = now - lastStats_;
    auto capture = source_.captureWindow();
    auto rate = meter_.rate(now);
    StreamFlowSummary summary;
    summary.id = options_.streamID;
    summary.codec = rawValue(options_.codec);
    summary.cursorClient = feed_ != nullptr;
    summary.window = tuning_.videoWindow;
    summary.bitrateKbps = encoder_.bitrate() / 1000;
    summary.width = source_.width().value_or(lastWidth_);
    summary.keyFrames = keyTotal_;
    summary.bytesPerSecond = rate.bytesPerSecond;
    summary.partsPerSecond = rate.partsPerSecond;
    summary.encodeMs = encodeAverage_;
    summary.lastKeyBytes = lastKeySize_;
    summary.drops = encoder_.drops();
    summary.cursorParts = cursorTotal_;
    summary.profile = StreamNetProfile{"", 0};
    std::optional<std::string> tail;
    if (flow_) {
      {
        std::lock_guard guard(flow_->lock);
        summary.adapt(flow_->controller);
        summary.phone = flow_->report;
        if (flow_->quality) summary.net = flow_->quality->value;
        summary.netClient = flow_->recentClientNet(now);
      }
      tail = flow_->takePhoneTail();
    } else if (pacing_) {
      tail = pacing_->statsTail();
    }
    std::string line = options_.label + " stats: last " + format1(elapsed) + " s ";
    if (capture) line += "capture " + capture->line() + "; ";
    line += window_.line(elapsed) + "; flow " + summary.line();
    if (tail) line += "; " + *tail;
    log(line);
    if (options_.onStats) {
      Json stats = {{"seconds", rounded(elapsed, 0.1)}, {"sent", window_.json(elapsed)}, {"flow", summary.json()}};
      if (capture) stats["capture"] = capture->json();
      options_.onStats(stats);
    }
    window_ = freshWindow();
  }

  // What a paced sink's current picture went through before it was written.
  struct PictureHold {
    int refusals = 0;
    std::optional<double> firstRefusal;
    std::optional<Json> gate;
    double heldMs = 0;
    double sleepMs = 0;
  };

  VideoPictureSource& source_;
  VideoStreamSink& sink_;
  const VideoStreamOptions& options_;
  const StreamTuning& tuning_;
  Clock& clock_;
  std::function<void(double)> sleep_;
  VideoStreamPacing* pacing_;
  DisplayCursorFeed* feed_;
  VideoEncoder encoder_;
  RefineSchedule refine_;
  std::shared_ptr<WakeTarget> wakeTarget_;
  std::shared_ptr<StreamFlow> flow_;

  bool needKey_ = true;
  bool sentAny_ = false;
  VideoPictureID lastSentID_;
  double lastEncode_ = minusInfinity;
  // When the last sent live picture was captured (uptime), when its source tells.
  std::optional<double> lastPictureAt_;
  double lastSend_ = minusInfinity;
  int failures_ = 0;
  std::optional<double> encodeAverage_;
  int lastWidth_ = 0;
  int keyTotal_ = 0;
  int cursorTotal_ = 0;
  std::optional<int64_t> lastKeySize_;
  std::optional<std::optional<uint64_t>> heldBack_;
  std::optional<VideoPictureID> heldID_;  // the newest picture when the link's gate first refused it
  double heldPictureAt_ = 0;             // its capture (uptime), or when it was first refused
  std::optional<ClientCursor> lastCursor_;
  double lastCursorAt_ = minusInfinity;
  std::set<int> sentShapes_;
  StreamRateMeter meter_;
  VideoStreamWindow window_;
  double lastStats_ = 0;
  double nextWake_ = 0;
  PictureHold picture_;
  std::optional<uint64_t> lastSentFrame_;
};

}  // namespace

void Router::videoStreamLoop(VideoPictureSource& source, VideoStreamSink& sink, const VideoStreamOptions& options,
                             const VideoStreamRuntime& runtime) {
  auto backend = runtime.backend ? runtime.backend : VideoEncoderBackends::current();
  if (!backend) {
    log(options.label + ": no " + rawValue(options.codec) + " encoder; ending the stream");
    return;
  }
  try {
    StreamLoop(source, sink, options, runtime, std::move(backend)).run();
  } catch (const std::exception& failure) {
    log(options.label + ": stream ended by an error: " + failure.what());
  }
}

}  // namespace kelo
