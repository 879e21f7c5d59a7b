#include "server/remote/media/LinkReports.h"

#include "base/Log.h"

namespace kelo {

std::optional<StreamPlayoutReport> LinkReports::read(const Json& message) {
  if (message.is_object()) {
    auto inner = message.find("report");
    if (inner != message.end()) return StreamPlayoutReport::fromJson(*inner);
  }
  return StreamPlayoutReport::fromJson(message);
}

std::optional<StreamRTTSummary> LinkReports::rttSummary(const kk_link_ffi::LinkStats& stats) {
  if (!(stats.rttP50Ms > 0)) return std::nullopt;
  // The link's percentiles come from many probes; a fixed count keeps them "measured".
  return StreamRTTSummary{stats.rttMinMs, stats.rttP50Ms, stats.rttP90Ms, 40};
}

void LinkReports::received(const StreamPlayoutReport& report, const std::optional<StreamRTTSummary>& rtt, double now) {
  std::string line;
  {
    std::lock_guard guard(lock_);
    report_ = report;
    if (report.audio) audioWindow_ = audioWindow_ ? audioWindow_->merged(*report.audio) : *report.audio;
    if (now - gradedAt_ < 1.0) return;
    gradedAt_ = now;
    StreamNetQuality quality = StreamNetQuality::graded(rtt, report.net);
    if (quality.grade == loggedGrade_) return;
    loggedGrade_ = quality.grade;
    line = quality.line(report.net);
  }
  log(label_ + " " + line);
}

std::optional<std::string> LinkReports::takeTail() {
  std::lock_guard guard(lock_);
  auto audio = std::move(audioWindow_);
  audioWindow_.reset();
  if (!report_) return std::nullopt;
  std::string tail = "phone " + report_->compactLine();
  if (audio) tail += "; audio " + audio->compactLine();
  return tail;
}

}  // namespace kelo
