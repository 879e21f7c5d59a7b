#include "link/core/session/StatsSnapshot.h"

#include <cmath>
#include <cstdio>

namespace kk_link::stats {

namespace {

// Visits every media field with its JSON key, for reading and writing alike.
template <class M, class F>
void eachField(M& m, F f) {
  f("lossPct", m.lossPct);
  f("mediaReceived", m.mediaReceived);
  f("mediaMissing", m.mediaMissing);
  f("fecRecovered", m.fecRecovered);
  f("nackRecovered", m.nackRecovered);
  f("nackSent", m.nackSent);
  f("lostFrames", m.lostFrames);
  f("skippedFrames", m.skippedFrames);
  f("freezeCount", m.freezeCount);
  f("freezeMs", m.freezeMs);
  f("rateTargetMbps", m.rateTargetMbps);
  f("rateSentMbps", m.rateSentMbps);
  f("rateCuts", m.rateCuts);
  f("rateLossCuts", m.rateLossCuts);
  f("jitterMs", m.jitterMs);
  f("fps", m.fps);
  f("inputP50Ms", m.inputP50Ms);
  f("inputP90Ms", m.inputP90Ms);
  f("inputN", m.inputN);
  f("audioLossPct", m.audioLossPct);
  f("audioRed", m.audioRed);
}

bool readUnsigned(const kelo::Json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = uint64_t(v.get<int64_t>());
    return true;
  }
  return false;
}

template <class T>
bool readValue(const kelo::Json& v, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  } else {
    uint64_t u = 0;
    if (!readUnsigned(v, u)) return false;
    if constexpr (std::is_same_v<T, uint32_t>) {
      if (u > 0xFFFFFFFFull) return false;
    }
    out = T(u);
    return true;
  }
}

std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string figure(double v) {
  if (v >= 10) return std::to_string(int64_t(std::round(v)));
  return oneDecimal(v);
}

std::string whole(uint64_t v) { return std::to_string(v); }

}  // namespace

MediaStats MediaStats::since(const MediaStats& earlier) const {
  MediaStats out = *this;
  auto diff = [](const std::optional<uint64_t>& now, const std::optional<uint64_t>& before) -> std::optional<uint64_t> {
    if (!now) return std::nullopt;
    if (!before) return now;
    return *now >= *before ? *now - *before : 0;
  };
  out.mediaReceived = diff(mediaReceived, earlier.mediaReceived);
  out.mediaMissing = diff(mediaMissing, earlier.mediaMissing);
  out.fecRecovered = diff(fecRecovered, earlier.fecRecovered);
  out.nackRecovered = diff(nackRecovered, earlier.nackRecovered);
  out.nackSent = diff(nackSent, earlier.nackSent);
  out.lostFrames = diff(lostFrames, earlier.lostFrames);
  out.skippedFrames = diff(skippedFrames, earlier.skippedFrames);
  out.freezeCount = diff(freezeCount, earlier.freezeCount);
  out.freezeMs = diff(freezeMs, earlier.freezeMs);
  out.rateCuts = diff(rateCuts, earlier.rateCuts);
  out.rateLossCuts = diff(rateLossCuts, earlier.rateLossCuts);
  out.inputN = diff(inputN, earlier.inputN);
  if (mediaReceived && mediaMissing) {
    uint64_t r = *out.mediaReceived, m = *out.mediaMissing;
    if (r + m > 0) out.lossPct = double(m) * 100.0 / double(r + m);
  }
  return out;
}

MediaStats MediaStats::overlaid(const MediaStats& over) const {
  MediaStats out = *this;
#define KK_OVER(f) \
  if (over.f) out.f = over.f;
  KK_OVER(lossPct) KK_OVER(mediaReceived) KK_OVER(mediaMissing) KK_OVER(fecRecovered) KK_OVER(nackRecovered)
  KK_OVER(nackSent) KK_OVER(lostFrames) KK_OVER(skippedFrames) KK_OVER(freezeCount) KK_OVER(freezeMs)
  KK_OVER(rateTargetMbps) KK_OVER(rateSentMbps) KK_OVER(rateCuts) KK_OVER(rateLossCuts) KK_OVER(jitterMs)
  KK_OVER(fps) KK_OVER(inputP50Ms) KK_OVER(inputP90Ms) KK_OVER(inputN) KK_OVER(audioLossPct) KK_OVER(audioRed)
#undef KK_OVER
  return out;
}

kelo::Json StatsSnapshot::to_message() const {
  kelo::Json j = kelo::Json::object();
  j["path"] = path::name(path);
  j["iface"] = path::name(iface);
  if (remote) j["remote"] = *remote;
  j["rttMinMs"] = rttMinMs;
  j["rttP50Ms"] = rttP50Ms;
  j["rttP90Ms"] = rttP90Ms;
  j["bytesSent"] = bytesSent;
  j["bytesReceived"] = bytesReceived;
  j["packetsLost"] = packetsLost;
  j["datagramsSent"] = datagramsSent;
  j["datagramsReceived"] = datagramsReceived;
  j["datagramDrops"] = datagramDrops;
  eachField(media, [&](const char* key, const auto& field) {
    if (field) j[key] = *field;
  });
  j["t"] = "link.stats";
  return j;
}

std::optional<StatsSnapshot> StatsSnapshot::from_message(const kelo::Json& m) {
  if (!m.is_object()) return std::nullopt;
  StatsSnapshot s;
  auto str = [&](const char* key) -> const std::string* {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto p = str("path");
  auto i = str("iface");
  if (!p || !i) return std::nullopt;
  auto pk = path::parse_path_kind(*p);
  auto ik = path::parse_iface(*i);
  if (!pk || !ik) return std::nullopt;
  s.path = *pk;
  s.iface = *ik;
  if (auto it = m.find("remote"); it != m.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    s.remote = it->get<std::string>();
  }
  for (auto [key, out] : {std::pair{"rttMinMs", &s.rttMinMs}, {"rttP50Ms", &s.rttP50Ms}, {"rttP90Ms", &s.rttP90Ms}}) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number()) return std::nullopt;
    *out = it->get<double>();
  }
  for (auto [key, out] : {std::pair{"bytesSent", &s.bytesSent},
                          {"bytesReceived", &s.bytesReceived},
                          {"packetsLost", &s.packetsLost},
                          {"datagramsSent", &s.datagramsSent},
                          {"datagramsReceived", &s.datagramsReceived},
                          {"datagramDrops", &s.datagramDrops}}) {
    auto it = m.find(key);
    if (it == m.end() || !readUnsigned(*it, *out)) return std::nullopt;
  }
  bool ok = true;
  eachField(s.media, [&](const char* key, auto& field) {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return;
    typename std::remove_reference_t<decltype(field)>::value_type v{};
    if (!readValue(*it, v)) ok = false;
    else field = v;
  });
  if (!ok) return std::nullopt;
  return s;
}

std::string StatsSnapshot::line() const {
  const auto& m = media;
  std::string out = std::string(path::name(path)) + " " + path::name(iface) + " rtt " + figure(rttMinMs) + "/" +
                    figure(rttP50Ms) + "/" + figure(rttP90Ms) + " ms";
  if (m.lossPct) out += " loss " + oneDecimal(*m.lossPct) + " %";
  if (m.fecRecovered) out += " fec " + whole(*m.fecRecovered);
  if (m.nackRecovered || m.nackSent)
    out += " nack " + whole(m.nackRecovered.value_or(0)) + "/" + whole(m.nackSent.value_or(0));
  if (m.lostFrames) out += " lost " + whole(*m.lostFrames);
  if (m.skippedFrames) out += " skip " + whole(*m.skippedFrames);
  if (m.freezeCount || m.freezeMs)
    out += " freeze " + whole(m.freezeCount.value_or(0)) + "/" + whole(m.freezeMs.value_or(0));
  if (m.rateTargetMbps || m.rateSentMbps)
    out += " rate " + oneDecimal(m.rateTargetMbps.value_or(0)) + "/" + oneDecimal(m.rateSentMbps.value_or(0)) + " Mbps";
  if (m.rateCuts || m.rateLossCuts)
    out += " cuts " + whole(m.rateCuts.value_or(0)) + "/" + whole(m.rateLossCuts.value_or(0));
  if (m.jitterMs) out += " jitter " + figure(*m.jitterMs) + " ms";
  if (m.fps) out += " fps " + std::to_string(int64_t(std::round(*m.fps)));
  if (m.inputP50Ms || m.inputN)
    out += " input " + figure(m.inputP50Ms.value_or(0)) + "/" + figure(m.inputP90Ms.value_or(0)) + " ms (" +
           whole(m.inputN.value_or(0)) + ")";
  if (m.audioLossPct || m.audioRed) {
    out += " audio loss " + oneDecimal(m.audioLossPct.value_or(0)) + " %";
    if (m.audioRed) out += " red " + std::to_string(*m.audioRed);
  }
  return out;
}

}  // namespace kk_link::stats
