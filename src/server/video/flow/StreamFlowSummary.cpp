#include "server/video/flow/StreamFlowSummary.h"

#include <cstdio>

namespace kelo {

namespace {

template <class T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json msOrNull(const std::optional<double>& ms) {
  return ms ? Json(roundOneDecimal(*ms)) : Json(nullptr);
}

std::optional<double> toMs(const std::optional<double>& seconds) {
  if (!seconds) return std::nullopt;
  return *seconds * 1000;
}

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace

void StreamFlowSummary::adapt(const StreamFlowController& c) {
  acks = true;
  windowActive = c.acksStarted && !c.disabled;
  windowDisabled = c.disabled;
  window = c.window();
  inFlight = static_cast<int>(c.outstanding.size());
  rttMinMs = toMs(c.minRTT());
  srttMs = toMs(c.srtt);
  windowLimited = c.windowLimitedCount;
  probes = c.probes;
  keyRequests = c.keyRequests;
  adapted = true;
  queueDelayMinMs = toMs(c.queueDelayMin());
  ceilingKbps.reset();
  if (c.lastSampleAt && c.ceiling && *c.lastSampleAt < c.ceiling->until) ceilingKbps = c.ceiling->kbps;
  climbs = c.climbs;
  decreases = c.decreases;
  heldSteps = c.heldSteps;
  profile = c.profile;
}

Json StreamFlowSummary::json() const {
  Json out = Json::object();
  out["id"] = orNull(id);
  out["codec"] = codec;
  out["cursor"] = cursorClient ? "client" : "composited";
  out["acks"] = acks;
  out["windowActive"] = windowActive;
  out["windowDisabled"] = windowDisabled;
  out["window"] = window;
  out["inFlight"] = inFlight;
  out["bitrateKbps"] = orNull(bitrateKbps);
  out["width"] = width;
  out["rttMinMs"] = msOrNull(rttMinMs);
  out["srttMs"] = msOrNull(srttMs);
  out["windowLimited"] = windowLimited;
  out["probes"] = probes;
  out["keyFrames"] = keyFrames;
  out["keyRequests"] = keyRequests;
  out["bytesPerSecond"] = bytesPerSecond;
  out["partsPerSecond"] = roundOneDecimal(partsPerSecond);
  out["encodeMs"] = msOrNull(encodeMs);
  out["lastKeyBytes"] = orNull(lastKeyBytes);
  out["drops"] = drops;
  out["phone"] = phone ? phone->json() : Json(nullptr);
  out["cursorParts"] = cursorParts;
  out["queueDelayMinMs"] = msOrNull(queueDelayMinMs);
  out["ceilingKbps"] = orNull(ceilingKbps);
  out["climbs"] = climbs;
  out["decreases"] = decreases;
  out["heldSteps"] = heldSteps;
  out["profile"] = profile ? Json{{"name", profile->name}, {"maxKbps", profile->maxKbps}}
                           : Json(nullptr);
  if (net) {
    Json grade = net->json();
    grade["client"] = netClient ? netClient->json() : Json(nullptr);
    out["net"] = std::move(grade);
  } else {
    out["net"] = nullptr;
  }
  return out;
}

std::string StreamFlowSummary::line() const {
  std::string out = codec + " " + std::to_string(width) + "px";
  if (bitrateKbps) out += " " + std::to_string(*bitrateKbps) + "kbps";
  out += " " + std::to_string(bytesPerSecond / 1024) + "KB/s " + format("%.1f", partsPerSecond) +
         "p/s";
  if (encodeMs) out += format(" enc %.1fms", *encodeMs);
  if (srttMs && rttMinMs) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " rtt %.0f/%.0fms", *srttMs, *rttMinMs);
    out += buffer;
  }
  if (adapted) {
    out += queueDelayMinMs ? format(" qdmin %.0fms", *queueDelayMinMs) : std::string(" qdmin -");
    if (bitrateKbps) {
      out += " cap " + (ceilingKbps ? std::to_string(*ceilingKbps) : std::string("-")) +
             " climbs " + std::to_string(climbs);
    }
    out += " downs " + std::to_string(decreases);
    if (heldSteps > 0) out += " held " + std::to_string(heldSteps);
    if (profile && profile->name != "wifi") {
      out += " profile " + profile->name + " " + std::to_string(profile->maxKbps);
    }
  }
  if (windowDisabled) {
    out += " window off";
  } else if (windowActive) {
    out += " win " + std::to_string(inFlight) + "/" + std::to_string(window) + " limited " +
           std::to_string(windowLimited);
  }
  out += " keys " + std::to_string(keyFrames);
  if (drops > 0) out += " drops " + std::to_string(drops);
  return out;
}

}  // namespace kelo
