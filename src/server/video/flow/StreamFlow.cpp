#include "server/video/flow/StreamFlow.h"

#include "base/async/Clock.h"
#include "base/Log.h"

#include <cstdio>
#include <map>

namespace kelo {

namespace {

// How long a client's network report keeps choosing the profile.
constexpr double clientNetLifetime = 10.0;
// Grades are recomputed at most this often.
constexpr double gradeInterval = 1.0;
// RTT samples that a grade looks at.
constexpr double gradeSpan = 10.0;

std::string msOrDash(const std::optional<double>& seconds) {
  if (!seconds) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.0f", *seconds * 1000);
  return buffer;
}

}  // namespace

StreamFlow::StreamFlow(std::string id_, std::string label_, StreamFlowController controller_,
                       Clock clock, Wake wake)
    : id(std::move(id_)),
      label(std::move(label_)),
      controller(std::move(controller_)),
      clock_(clock ? std::move(clock) : Clock([] { return kelo::Clock::real().now(); })),
      wake_(std::move(wake)) {}

void StreamFlow::logLine(const std::string& line) const { log(label + " " + line); }

std::optional<StreamNetReport> StreamFlow::recentClientNet(double now) const {
  if (clientNet && now - clientNet->at <= clientNetLifetime) return clientNet->report;
  return std::nullopt;
}

std::vector<std::string> StreamFlow::updateProfile(double now) {
  auto p = StreamNetProfile::choose(recentClientNet(now), controller.tuning);
  if (controller.profile && *controller.profile == p) return {};
  int old = controller.bitrateKbps;
  auto actions = controller.apply(p);
  pending.insert(pending.end(), actions.begin(), actions.end());
  std::vector<std::string> lines;
  lines.push_back("profile " + p.name + ": max " + std::to_string(p.maxKbps) + " kbps");
  if (!actions.empty()) {
    lines.push_back("bitrate " + std::to_string(old) + " \u2192 " +
                    std::to_string(controller.bitrateKbps) + " kbps (profile " + p.name + ")");
  }
  return lines;
}

void StreamFlow::received(const StreamPlayoutReport& newReport) {
  double now = clock_();
  std::vector<std::string> lines;
  {
    std::lock_guard guard(lock);
    report = newReport;
    if (newReport.net) clientNet = ClientNet{*newReport.net, now};
    if (newReport.audio) {
      audioWindow = audioWindow ? audioWindow->merged(*newReport.audio) : *newReport.audio;
    }
    lines = updateProfile(now);
  }
  for (const auto& line : lines) logLine(line);
  if (lines.size() == 2 && wake_) wake_();
}

void StreamFlow::ack(uint64_t seq, bool keyframe) {
  double now = clock_();
  std::optional<std::string> rate;
  std::vector<std::string> lines;
  bool wasOff = false;
  bool backOn = false;
  {
    std::lock_guard guard(lock);
    wasOff = controller.disabled;
    int old = controller.bitrateKbps;
    auto actions = controller.ack(seq, keyframe, now);
    pending.insert(pending.end(), actions.begin(), actions.end());
    backOn = wasOff && !controller.disabled;
    for (const auto& action : actions) {
      if (action.kind != StreamFlowAction::Kind::bitrate) continue;
      int next = controller.bitrateKbps;
      // Ordinary climb and recovery steps are not worth a line; cuts and reaching the cap are.
      if (next < old || next >= controller.increaseCap(now)) rate = rateLine(controller, old, now);
      break;
    }
    lines = updateProfile(now);
  }
  if (rate) logLine(*rate);
  for (const auto& line : lines) logLine(line);
  if (backOn) {
    log(label + ": acks are back; flow-control window on again");
    if (wake_) wake_();
  } else if ((!wasOff || keyframe || lines.size() == 2) && wake_) {
    wake_();
  }
}

StreamNetQuality StreamFlow::netQuality() {
  double now = clock_();
  std::optional<StreamNetReport> client;
  StreamNetQuality q;
  {
    std::lock_guard guard(lock);
    if (quality && now - quality->at < gradeInterval) return quality->value;
    client = recentClientNet(now);
    q = StreamNetQuality::graded(controller.rttSummary(now, gradeSpan), client);
    quality = Quality{q, now};
    if (q.grade == loggedGrade) return q;
    loggedGrade = q.grade;
  }
  logLine(q.line(client));
  return q;
}

std::optional<std::string> StreamFlow::takePhoneTail() {
  std::lock_guard guard(lock);
  auto audio = std::move(audioWindow);
  audioWindow.reset();
  if (!report) return std::nullopt;
  std::string tail = "phone " + report->compactLine();
  if (audio) tail += "; audio " + audio->compactLine();
  return tail;
}

void StreamFlow::finish() {
  std::optional<StreamNetQuality> last;
  std::optional<StreamNetReport> client;
  {
    std::lock_guard guard(lock);
    if (quality) last = quality->value;
    if (clientNet) client = clientNet->report;
  }
  if (last) log(label + " ended; last " + last->line(client));
}

std::string StreamFlow::rateLine(const StreamFlowController& c, int old, double now) {
  std::string cap = "-";
  if (c.ceiling && now < c.ceiling->until) cap = std::to_string(c.ceiling->kbps);
  std::string line = "bitrate " + std::to_string(old) + " \u2192 " + std::to_string(c.bitrateKbps) +
                     " kbps (qdmin " + msOrDash(c.queueDelayMin()) + " rtt " + msOrDash(c.srtt) +
                     "/" + msOrDash(c.minRTT()) + " ms cap " + cap;
  if (auto sent = c.sentKbps(now)) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, " sent %.0f kbps", *sent);
    line += buffer;
  }
  return line + ")";
}

// --- registry

namespace {

std::mutex& registryLock() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::shared_ptr<StreamFlow>>& registryFlows() {
  static std::map<std::string, std::shared_ptr<StreamFlow>> flows;
  return flows;
}

}  // namespace

bool StreamFlowRegistry::isValidID(const std::string& id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void StreamFlowRegistry::registerFlow(const std::shared_ptr<StreamFlow>& flow) {
  if (!flow) return;
  std::lock_guard guard(registryLock());
  registryFlows()[flow->id] = flow;
}

std::shared_ptr<StreamFlow> StreamFlowRegistry::lookup(const std::string& id) {
  std::lock_guard guard(registryLock());
  auto it = registryFlows().find(id);
  return it == registryFlows().end() ? nullptr : it->second;
}

void StreamFlowRegistry::unregister(const std::shared_ptr<StreamFlow>& flow) {
  if (!flow) return;
  std::lock_guard guard(registryLock());
  auto it = registryFlows().find(flow->id);
  if (it != registryFlows().end() && it->second == flow) registryFlows().erase(it);
}

}  // namespace kelo
