#pragma once

#include "base/text/Json.h"
#include "link/facade/MediaTypes.h"
#include "server/video/flow/StreamNetQuality.h"
#include "server/video/flow/StreamReports.h"

#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

// The phone's playout reports of one session: the latest one, the audio reports since the
// last statistics line, and the connection's grade, logged when it changes. Steers nothing.
class LinkReports {
 public:
  explicit LinkReports(std::string label) : label_(std::move(label)) {}

  // The report a "report" control message carries: its "report" member, else the message.
  static std::optional<StreamPlayoutReport> read(const Json& message);
  // The link's own round trips as the grading's summary; none before the link measured one.
  static std::optional<StreamRTTSummary> rttSummary(const kk_link_ffi::LinkStats& stats);

  // `now`: seconds of uptime. Grades at most once a second.
  void received(const StreamPlayoutReport& report, const std::optional<StreamRTTSummary>& rtt, double now);
  // "phone …" (and "; audio …" when audio reports came since the last call); none before
  // any report. Empties the audio window either way.
  std::optional<std::string> takeTail();

 private:
  const std::string label_;
  std::mutex lock_;
  std::optional<StreamPlayoutReport> report_;
  std::optional<StreamAudioReport> audioWindow_;
  double gradedAt_ = -std::numeric_limits<double>::infinity();
  StreamNetQuality::Grade loggedGrade_ = StreamNetQuality::Grade::unknown;
};

}  // namespace kelo
