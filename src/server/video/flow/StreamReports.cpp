#include "server/video/flow/StreamReports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string_view>

namespace kelo {

namespace {

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> finiteNumber(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  double x = value->get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// Playout and network numbers: finite and not negative.
std::optional<double> nonNegative(const Json& object, const char* key) {
  auto x = finiteNumber(object, key);
  if (!x || *x < 0) return std::nullopt;
  return x;
}

// Clamped in floating point first, so the conversion cannot overflow.
std::optional<int64_t> roundedCount(std::optional<double> x, double cap) {
  if (!x) return std::nullopt;
  return static_cast<int64_t>(std::round(std::min(*x, cap)));
}

std::optional<bool> boolean(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> oneOf(const Json& object, const char* key,
                                 std::initializer_list<std::string_view> accepted) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  for (auto name : accepted) {
    if (text == name) return text;
  }
  return std::nullopt;
}

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

void putDecimal(Json& out, const char* key, const std::optional<double>& value) {
  if (value) out[key] = roundOneDecimal(*value);
}

void putCount(Json& out, const char* key, const std::optional<int64_t>& value) {
  if (value) out[key] = *value;
}

std::optional<int64_t> addCounts(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a && !b) return std::nullopt;
  return a.value_or(0) + b.value_or(0);
}

std::optional<double> addAmounts(std::optional<double> a, std::optional<double> b) {
  if (!a && !b) return std::nullopt;
  return a.value_or(0) + b.value_or(0);
}

struct AudioRange {
  double low;
  double high;
};

// The ranges of the audio report's members, built once.
const AudioRange& audioRange(std::string_view key) {
  static const std::initializer_list<std::pair<std::string_view, AudioRange>> table = {
      {"outputMs", {0, 1000}},      {"ioMs", {0, 200}},          {"depthMs", {0, 3000}},
      {"bufferedMs", {0, 3000}},    {"addedMs", {0, 5000}},      {"skewMs", {-3000, 3000}},
      {"floorMs", {0, 1000}},       {"underruns", {0, 100000}},  {"late", {0, 100000}},
      {"concealed", {0, 100000}},   {"cuts", {0, 100000}},       {"stretchMs", {-60000, 60000}},
      {"kbps", {0, 100000}},
  };
  for (const auto& [name, range] : table) {
    if (name == key) return range;
  }
  static const AudioRange none{0, 0};
  return none;
}

std::optional<double> clamped(const Json& object, const char* key) {
  auto x = finiteNumber(object, key);
  if (!x) return std::nullopt;
  const auto& range = audioRange(key);
  return std::clamp(*x, range.low, range.high);
}

std::optional<int64_t> clampedCount(const Json& object, const char* key) {
  auto x = clamped(object, key);
  if (!x) return std::nullopt;
  return static_cast<int64_t>(std::round(*x));
}

}  // namespace

// Past about 1e14 a double holds no tenths, and rounding it again would move it by a unit in its
// last place each time: a report read back from its own JSON would differ.
double roundOneDecimal(double x) { return std::fabs(x) >= 1e14 ? x : std::round(x * 10) / 10; }

double nearestRank(const std::vector<double>& sorted, double q) {
  auto n = static_cast<double>(sorted.size());
  double rank = std::max(std::ceil(q * n) - 1, 0.0);
  auto index = static_cast<size_t>(std::min(n - 1, rank));
  return sorted[index];
}

std::optional<StreamRTTSummary> StreamRTTSummary::fromMs(std::vector<double> ms) {
  if (ms.empty()) return std::nullopt;
  std::sort(ms.begin(), ms.end());
  return StreamRTTSummary{ms.front(), nearestRank(ms, 0.5), nearestRank(ms, 0.9),
                          static_cast<int>(ms.size())};
}

// --- network report

std::optional<StreamNetReport> StreamNetReport::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  StreamNetReport report;
  report.route = oneOf(value, "route", {"lan", "direct", "tunnel"});
  report.iface = oneOf(value, "iface", {"wifi", "cellular", "wired", "other"});
  report.radio = oneOf(value, "radio", {"5g", "lte", "3g", "other"});
  report.expensive = boolean(value, "expensive");
  report.constrained = boolean(value, "constrained");
  if (const Json* rtt = member(value, "inputRttMs"); rtt && rtt->is_object()) {
    report.inputRttP50Ms = nonNegative(*rtt, "p50");
    report.inputRttP90Ms = nonNegative(*rtt, "p90");
    report.inputRttSamples = roundedCount(nonNegative(*rtt, "n"), 100000);
  }
  report.rxKbps = nonNegative(value, "rxKbps");
  report.failures = roundedCount(nonNegative(value, "failures"), 10000);
  return report;
}

Json StreamNetReport::json() const {
  Json out = Json::object();
  if (route) out["route"] = *route;
  if (iface) out["iface"] = *iface;
  if (radio) out["radio"] = *radio;
  if (expensive) out["expensive"] = *expensive;
  if (constrained) out["constrained"] = *constrained;
  Json rtt = Json::object();
  putDecimal(rtt, "p50", inputRttP50Ms);
  putDecimal(rtt, "p90", inputRttP90Ms);
  putCount(rtt, "n", inputRttSamples);
  if (!rtt.empty()) out["inputRttMs"] = rtt;
  if (rxKbps) out["rxKbps"] = static_cast<double>(std::round(*rxKbps));
  putCount(out, "failures", failures);
  return out;
}

// --- audio report

std::optional<StreamAudioReport> StreamAudioReport::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  StreamAudioReport r;
  r.outputMs = clamped(value, "outputMs");
  r.ioMs = clamped(value, "ioMs");
  r.bluetooth = boolean(value, "bluetooth");
  r.depthMs = clamped(value, "depthMs");
  r.bufferedMs = clamped(value, "bufferedMs");
  r.addedMs = clamped(value, "addedMs");
  r.skewMs = clamped(value, "skewMs");
  r.floorMs = clamped(value, "floorMs");
  r.underruns = clampedCount(value, "underruns");
  r.late = clampedCount(value, "late");
  r.concealed = clampedCount(value, "concealed");
  r.cuts = clampedCount(value, "cuts");
  r.stretchMs = clamped(value, "stretchMs");
  r.kbps = clamped(value, "kbps");
  return r;
}

Json StreamAudioReport::json() const {
  Json out = Json::object();
  putDecimal(out, "outputMs", outputMs);
  putDecimal(out, "ioMs", ioMs);
  putDecimal(out, "depthMs", depthMs);
  putDecimal(out, "bufferedMs", bufferedMs);
  putDecimal(out, "addedMs", addedMs);
  putDecimal(out, "skewMs", skewMs);
  putDecimal(out, "floorMs", floorMs);
  putDecimal(out, "stretchMs", stretchMs);
  putDecimal(out, "kbps", kbps);
  putCount(out, "underruns", underruns);
  putCount(out, "late", late);
  putCount(out, "concealed", concealed);
  putCount(out, "cuts", cuts);
  if (bluetooth) out["bluetooth"] = *bluetooth;
  return out;
}

std::string StreamAudioReport::compactLine() const {
  std::vector<std::string> parts;
  if (addedMs) {
    std::string delay = format("delay %.0f ms", *addedMs);
    std::vector<std::string> details;
    if (depthMs) details.push_back(format("buffer %.0f", *depthMs));
    if (outputMs || ioMs) details.push_back(format("output %.0f", outputMs.value_or(0) + ioMs.value_or(0)));
    if (bluetooth.value_or(false)) details.push_back("bluetooth");
    if (!details.empty()) {
      delay += " (";
      for (size_t i = 0; i < details.size(); ++i) delay += (i ? " " : "") + details[i];
      delay += ")";
    }
    parts.push_back(std::move(delay));
  }
  if (underruns) parts.push_back("underruns " + std::to_string(*underruns));
  if (parts.empty()) return "-";
  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) line += (i ? " " : "") + parts[i];
  return line;
}

StreamAudioReport StreamAudioReport::merged(const StreamAudioReport& newer) const {
  StreamAudioReport out = newer;
  out.underruns = addCounts(underruns, newer.underruns);
  out.late = addCounts(late, newer.late);
  out.concealed = addCounts(concealed, newer.concealed);
  out.cuts = addCounts(cuts, newer.cuts);
  out.stretchMs = addAmounts(stretchMs, newer.stretchMs);
  return out;
}

// --- playout report

namespace {

// The playout report's numbers, in the order of its JSON.
const std::initializer_list<std::pair<const char*, std::optional<double> StreamPlayoutReport::*>>&
playoutNumbers() {
  static const std::initializer_list<
      std::pair<const char*, std::optional<double> StreamPlayoutReport::*>>
      table = {
          {"fps", &StreamPlayoutReport::fps},
          {"gapP50Ms", &StreamPlayoutReport::gapP50Ms},
          {"gapP90Ms", &StreamPlayoutReport::gapP90Ms},
          {"arrivalGapP50Ms", &StreamPlayoutReport::arrivalGapP50Ms},
          {"arrivalGapP90Ms", &StreamPlayoutReport::arrivalGapP90Ms},
          {"hitchesPerSec", &StreamPlayoutReport::hitchesPerSec},
          {"bufferMs", &StreamPlayoutReport::bufferMs},
          {"droppedPerSec", &StreamPlayoutReport::droppedPerSec},
          {"decodeMs", &StreamPlayoutReport::decodeMs},
          {"refreshHz", &StreamPlayoutReport::refreshHz},
          {"paceMs", &StreamPlayoutReport::paceMs},
          {"bufferCapMs", &StreamPlayoutReport::bufferCapMs},
          {"stall150PerSec", &StreamPlayoutReport::stall150PerSec},
          {"stall300PerSec", &StreamPlayoutReport::stall300PerSec},
          {"jitterP95Ms", &StreamPlayoutReport::jitterP95Ms},
          {"touchBufferMs", &StreamPlayoutReport::touchBufferMs},
      };
  return table;
}

}  // namespace

std::optional<StreamPlayoutReport> StreamPlayoutReport::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto mode = oneOf(value, "mode", {"smooth", "latency"});
  if (!mode) return std::nullopt;
  StreamPlayoutReport report;
  report.mode = *mode;
  for (const auto& [key, field] : playoutNumbers()) report.*field = nonNegative(value, key);
  if (const Json* net = member(value, "net")) report.net = StreamNetReport::fromJson(*net);
  if (const Json* audio = member(value, "audio")) report.audio = StreamAudioReport::fromJson(*audio);
  return report;
}

Json StreamPlayoutReport::json() const {
  Json out = Json::object();
  out["mode"] = mode;
  for (const auto& [key, field] : playoutNumbers()) putDecimal(out, key, this->*field);
  if (net) out["net"] = net->json();
  if (audio) out["audio"] = audio->json();
  return out;
}

std::string StreamPlayoutReport::compactLine() const {
  std::string line = mode;
  if (fps) line += format(" %.1f fps", *fps);
  if (hitchesPerSec) line += format(" hitch %.1f/s", *hitchesPerSec);
  if (stall150PerSec) line += format(" stall %.1f/s", *stall150PerSec);
  if (bufferMs) line += format(" buf %.0f ms", *bufferMs);
  if (jitterP95Ms) line += format(" jit %.0f ms", *jitterP95Ms);
  return line;
}

}  // namespace kelo
