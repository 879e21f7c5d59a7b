#pragma once

#include "base/text/Json.h"
#include "server/video/flow/StreamReports.h"

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// A grade of the client's network from acknowledgement RTTs or, failing those, from the
// client's own input RTTs and failure count.
struct StreamNetQuality {
  enum class Grade { good, fair, poor, unknown };

  Grade grade = Grade::unknown;
  std::optional<StreamRTTSummary> rtt;
  std::optional<double> jitterMs;
  std::vector<std::string> reasons;  // "rtt", "jitter", "failures", "few-samples"
  bool byInput = false;

  // (The field holds the grade, so the grading function is named `graded`.)
  static StreamNetQuality graded(const std::optional<StreamRTTSummary>& acks,
                                 const std::optional<StreamNetReport>& client);
  Json json() const;
  std::string line(const std::optional<StreamNetReport>& client) const;
  bool operator==(const StreamNetQuality&) const = default;
};

std::string rawValue(StreamNetQuality::Grade grade);
std::optional<StreamNetQuality::Grade> netGradeNamed(const std::string& raw);

}  // namespace kelo
