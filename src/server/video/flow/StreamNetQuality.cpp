#include "server/video/flow/StreamNetQuality.h"

#include <algorithm>
#include <cstdio>

namespace kelo {

namespace {

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

struct Limits {
  double rttMs;
  double jitterMs;
  int64_t failures;
};

constexpr Limits poorLimits{250, 80, 2};
constexpr Limits fairLimits{100, 30, 0};

std::vector<std::string> exceeded(const Limits& limits, double p90, double jitter, int64_t failures) {
  std::vector<std::string> reasons;
  if (p90 > limits.rttMs) reasons.push_back("rtt");
  if (jitter > limits.jitterMs) reasons.push_back("jitter");
  if (failures > limits.failures) reasons.push_back("failures");
  return reasons;
}

}  // namespace

std::string rawValue(StreamNetQuality::Grade grade) {
  switch (grade) {
    case StreamNetQuality::Grade::good: return "good";
    case StreamNetQuality::Grade::fair: return "fair";
    case StreamNetQuality::Grade::poor: return "poor";
    case StreamNetQuality::Grade::unknown: break;
  }
  return "unknown";
}

std::optional<StreamNetQuality::Grade> netGradeNamed(const std::string& raw) {
  for (auto grade : {StreamNetQuality::Grade::good, StreamNetQuality::Grade::fair,
                     StreamNetQuality::Grade::poor, StreamNetQuality::Grade::unknown}) {
    if (rawValue(grade) == raw) return grade;
  }
  return std::nullopt;
}

StreamNetQuality StreamNetQuality::graded(const std::optional<StreamRTTSummary>& acks,
                                          const std::optional<StreamNetReport>& client) {
  StreamNetQuality q;
  int64_t failures = client ? client->failures.value_or(0) : 0;
  double p90 = 0;
  double jitter = 0;
  if (acks && acks->samples >= 5) {
    p90 = acks->p90Ms;
    jitter = acks->p90Ms - acks->minMs;
    q.jitterMs = jitter;
    q.rtt = acks;
  } else if (client && client->inputRttSamples.value_or(0) >= 5 && client->inputRttP90Ms) {
    p90 = *client->inputRttP90Ms;
    if (client->inputRttP50Ms) {
      jitter = std::max(*client->inputRttP90Ms - *client->inputRttP50Ms, 0.0);
      q.jitterMs = jitter;
    }
    q.byInput = true;
  } else {
    if (failures == 0) {
      q.grade = Grade::unknown;
      q.reasons = {"few-samples"};
    } else {
      q.grade = failures > 2 ? Grade::poor : Grade::fair;
      q.reasons = {"failures", "few-samples"};
    }
    return q;
  }
  if (auto reasons = exceeded(poorLimits, p90, jitter, failures); !reasons.empty()) {
    q.grade = Grade::poor;
    q.reasons = std::move(reasons);
  } else if (auto fair = exceeded(fairLimits, p90, jitter, failures); !fair.empty()) {
    q.grade = Grade::fair;
    q.reasons = std::move(fair);
  } else {
    q.grade = Grade::good;
  }
  return q;
}

Json StreamNetQuality::json() const {
  Json out = Json::object();
  out["grade"] = rawValue(grade);
  out["reasons"] = reasons;
  if (rtt) {
    out["rttMs"] = {{"min", roundOneDecimal(rtt->minMs)},
                    {"p50", roundOneDecimal(rtt->p50Ms)},
                    {"p90", roundOneDecimal(rtt->p90Ms)}};
  }
  if (jitterMs) out["jitterMs"] = roundOneDecimal(*jitterMs);
  return out;
}

std::string StreamNetQuality::line(const std::optional<StreamNetReport>& client) const {
  std::string out = "phone net:";
  if (client) {
    for (const auto& word : {client->route, client->iface, client->radio}) {
      if (word) out += " " + *word;
    }
    if (client->constrained.value_or(false)) out += " low-data";
  }
  if (rtt) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, " rtt %.0f/%.0f/%.0f ms", rtt->minMs, rtt->p50Ms, rtt->p90Ms);
    out += buffer;
  }
  if (jitterMs) out += format(" jitter %.0f ms", *jitterMs);
  if (client) {
    if (client->inputRttP50Ms || client->inputRttP90Ms) {
      auto value = [](const std::optional<double>& ms) {
        return ms ? format("%.0f", *ms) : std::string("-");
      };
      out += " input " + value(client->inputRttP50Ms) + "/" + value(client->inputRttP90Ms);
      if (client->inputRttSamples) out += " (" + std::to_string(*client->inputRttSamples) + ")";
    }
    if (client->rxKbps) out += format(" rx %.1f Mbps", *client->rxKbps / 1000);
    if (client->failures) out += " fail " + std::to_string(*client->failures);
  }
  out += " \u2192 " + rawValue(grade);
  if (byInput) out += " by input";
  if (!reasons.empty()) {
    out += " (";
    for (size_t i = 0; i < reasons.size(); ++i) out += (i ? ", " : "") + reasons[i];
    out += ")";
  }
  return out;
}

}  // namespace kelo
