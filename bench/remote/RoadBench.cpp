// The phone's road to the service at home (tests/support/RoadRig.h: kelo-desk --remote behind
// one home router, kelo-relay on the public side, kelo-link-client behind another), as root:
//  - from the start of `kelo-link-client session --relay` to its first complete video picture
//    (video.open, then one picture of stream 1, then the session's close), relayed (no UDP
//    between the routers) and punched, beside a direct dial of the same endpoints through a
//    port forward on the home router (goal: relayed ≤ direct + 1 round trip + 50 ms);
//  - after SIGKILL of the phone in an open session, its next `hello` from start to the
//    welcome, beside its first dial with no session of its own open (goal within 1.5×).
// On a plain wire and on one delaying 50 ms each way between the routers; medians of rounds.
//
//   kelo_bench_road [--rounds N (7)]

#include "support/CPULoad.h"
#include "support/RoadRig.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using kelo::testing::NetnsRig;
using kelo::testing::RoadRig;
using kelo::loadAverageOneMinute;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds from `start` until the process printed each of `texts` (polled every millisecond),
// watched until it printed the last; negative for those it did not print within `limit` seconds.
std::vector<double> until(const NetnsRig::Process& process, const std::vector<std::string>& texts, double start,
                          double limit = 30) {
  std::vector<double> seen(texts.size(), -1);
  while (seen.back() < 0 && now() < start + limit) {
    std::string output = process.output();
    for (size_t i = 0; i < texts.size(); ++i)
      if (seen[i] < 0 && output.find(texts[i]) != std::string::npos) seen[i] = now() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seen;
}

// One session to the first picture: its seconds, or negative when it failed; `relayUp` gets
// the seconds until the phone's own relay connection was up (through the relay only).
double firstPicture(RoadRig& road, const std::string& direct, int round, double* relayUp = nullptr) {
  std::string script = road.file("first-" + std::to_string(round) + ".script",
                                 "send {\"t\":\"video.open\",\"id\":1,\"query\":\"fps=30\"}\n"
                                 "wait video.opened\n"
                                 "frames 1 1 20\n");
  double start = now();
  auto session = road.spawnPhone(road.phone("session", {"--script", script}, direct), 60);
  // The close follows the picture at once: the step that waited for it was the script's last.
  auto seen = until(*session, {"link: relay " + road.relayUrl() + " connected", "normal locally"}, start);
  double took = seen[1];
  if (relayUp) *relayUp = seen[0];
  if (took < 0) std::fprintf(stderr, "session failed:\n%s\n", session->output().c_str());
  session->stop(SIGTERM, 5);
  return took;
}

// A hello to its welcome: its seconds, or negative when it failed.
double welcomed(RoadRig& road) {
  double start = now();
  auto hello = road.spawnPhone(road.phone("hello"), 30);
  double took = until(*hello, {"{\"features\":"}, start)[0];
  if (took < 0) std::fprintf(stderr, "hello failed:\n%s\n", hello->output().c_str());
  hello->stop(0, 10);
  return took;
}

// Opens a session, kills the phone with SIGKILL, and times the next hello.
double afterKill(RoadRig& road) {
  auto held = road.spawnPhone(road.phone("session", {"--script", road.file("hold.script", "wait nothing 60\n")}), 90);
  if (until(*held, {"link session opened "}, now())[0] < 0) return -1;
  pid_t phone = road.phonePid();
  if (phone <= 0 || ::kill(phone, SIGKILL) != 0) return -1;
  held->stop(0, 5);
  return welcomed(road);
}

bool wire(int delayMs, int rounds) {
  RoadRig::Options options{KELO_BINARY_DIR, NetnsRig::Nat::masquerade, NetnsRig::Nat::masquerade, delayMs};
  RoadRig road(options);
  if (!road.ready()) {
    std::fprintf(stderr, "the road could not be built: %s\n", road.setupError().c_str());
    return false;
  }
  std::string why;
  if (road.pair(why).empty()) {
    std::fprintf(stderr, "pairing failed: %s\n", why.c_str());
    return false;
  }
  const double rtt = 2.0 * delayMs / 1000;
  std::vector<double> direct, punched, relayed, first, again, relayUp;
  for (int round = 0; round < rounds; ++round) {
    std::string address = road.forwardListener(true);
    direct.push_back(firstPicture(road, address, 3 * round));
    road.forwardListener(false);
    punched.push_back(firstPicture(road, "", 3 * round + 1));
    road.dropUdpBetweenRouters(true);
    relayUp.push_back(0);
    relayed.push_back(firstPicture(road, "", 3 * round + 2, &relayUp.back()));
    road.dropUdpBetweenRouters(false);
    first.push_back(welcomed(road));
    again.push_back(afterKill(road));
  }
  for (const auto* figures : {&direct, &punched, &relayed, &first, &again})
    if (std::any_of(figures->begin(), figures->end(), [](double s) { return s < 0; })) return false;
  double d = median(direct), p = median(punched), r = median(relayed), f = median(first), a = median(again);
  std::printf("wire %d ms each way (round trip %.0f ms), %d rounds, medians, load average %.1f:\n", delayMs, rtt * 1000,
              rounds, loadAverageOneMinute());
  std::printf("  session start → first picture: relayed %.1f ms, punched %.1f ms, direct %.1f ms; relayed − direct "
              "%.1f ms (goal ≤ %.0f ms: %s), punched − direct %.1f ms; of the relayed, %.1f ms until the phone's "
              "relay connection was up\n",
              r * 1000, p * 1000, d * 1000, (r - d) * 1000, (rtt + 0.050) * 1000, r <= d + rtt + 0.050 ? "met" : "missed",
              (p - d) * 1000, median(relayUp) * 1000);
  std::printf("  hello → welcome after SIGKILL of the phone %.1f ms, first dial %.1f ms: %.2f× (goal ≤ 1.5×: %s)\n",
              a * 1000, f * 1000, a / f, a <= 1.5 * f ? "met" : "missed");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
  for (int delayMs : {0, 50}) {
    RoadRig::Options options{KELO_BINARY_DIR, NetnsRig::Nat::masquerade, NetnsRig::Nat::masquerade, delayMs};
    if (auto why = RoadRig::unavailable(options); !why.empty()) {
      std::printf("wire %d ms each way: skipped (%s)\n", delayMs, why.c_str());
      continue;
    }
    if (!wire(delayMs, rounds)) return 1;
  }
  return 0;
}
