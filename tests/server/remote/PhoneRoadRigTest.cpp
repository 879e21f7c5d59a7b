// The whole road a phone takes to the service at home, from outside: kelo-desk --remote behind
// one home router, kelo-relay on the public side, kelo-link-client behind another home router,
// each in network namespaces (tests/support/RoadRig.h).
#include "support/RoadRig.h"
#include "support/TimeScale.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

namespace kelo {
namespace {

using testing::NetnsRig;
using testing::RoadRig;
using Nat = NetnsRig::Nat;

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lineWith(const std::string& text, const std::string& part) {
  size_t at = text.find(part);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// One way through the two home routers, and whether the whole road is walked on it or only
// its first session (paired, relayed, punched, watched).
struct Road {
  const char* name;
  Nat routers;
  int delayMs;  // each way
  bool whole;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

struct PhoneRoad : ::testing::TestWithParam<Road> {
  std::unique_ptr<RoadRig> road;

  void SetUp() override {
    RoadRig::Options options{KELO_BINARY_DIR, GetParam().routers, GetParam().routers, GetParam().delayMs};
    if (auto why = RoadRig::unavailable(options); !why.empty()) GTEST_SKIP() << "the phone's road: " << why;
    road = std::make_unique<RoadRig>(options);
    ASSERT_TRUE(road->ready()) << road->setupError();
  }

  std::string said() { return "service:\n" + road->service().output(); }

  // Connections the relay's host took with data in their SYN (TCP Fast Open), from its
  // TcpExt counters; -1 when they cannot be read.
  long fastOpensAtRelay() {
    auto r = road->rig().run(road->rig().wan(), {"cat", "/proc/net/netstat"});
    std::istringstream lines(r.output);
    std::string names, values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
      if (!names.starts_with("TcpExt:")) continue;
      std::istringstream n(names), v(values);
      for (std::string name, value; n >> name && v >> value;)
        if (name == "TCPFastOpenPassive") return std::stol(value);
    }
    return -1;
  }

  // A session that opens video stream 1, dumps it to `dump` and ends after `frames` pictures.
  std::unique_ptr<NetnsRig::Process> watch(const std::string& dump, int frames) {
    std::string script = road->file("watch-" + std::to_string(++sessions) + ".script",
                                    "send {\"t\":\"video.open\",\"id\":1,\"query\":\"fps=30\"}\n"
                                    "video 1 " + dump + "\n"
                                    "wait video.opened\n"
                                    "frames 1 " + std::to_string(frames) + " 60\n");
    return road->spawnPhone(road->phone("session", {"--script", script}), 120);
  }

  // What ffprobe decodes of a dump: "codec,frames" of its video stream.
  std::string decoded(const std::string& dump) {
    auto r = NetnsRig::host({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,nb_read_frames", "-of", "csv=p=0", dump},
                            30);
    return r.output.substr(0, r.output.find('\n'));
  }
  static int decodedFrames(const std::string& probe) { return std::atoi(probe.substr(probe.find(',') + 1).c_str()); }

  int sessions = 0;
};

// Paired from the link alone, the phone finds the computer through the relay and its session
// moves to a punched path within a second of the relayed handshake, the video going on over it.
// On the whole road, a terminal runs a command, 100 calls back to back are all answered, a
// session where no UDP passes between the routers stays on the relay with its video, and after
// the phone is killed its next session is admitted at once.
TEST_P(PhoneRoad, PairsPunchesWatchesAndComesBack) {
  std::string why;
  ASSERT_FALSE(road->pair(why).empty()) << why << said();

  const std::string dump = road->folder() + "/punched.h264";
  auto session = watch(dump, 150);
  ASSERT_TRUE(session->waitFor("link session opened ", 20)) << session->output() << said();
  double opened = seconds();
  // The pairing's connection to the relay left the phone a cookie: this one's TLS hello came
  // in its SYN, a round trip less.
  EXPECT_GE(fastOpensAtRelay(), 1) << "no TCP Fast Open at the relay";
  EXPECT_TRUE(lineWith(session->output(), "link session opened ").ends_with(" relay")) << session->output();
  // Long enough for the next round of pings (5 s on), so a late move shows how late.
  ASSERT_TRUE(session->waitFor("link path relay \u2192 punched (" + road->rig().routerWanAddress() + ":", 12))
      << session->output() << said();
  double moved = seconds() - opened;
  std::printf("%s: punched %.0f ms after the relayed handshake\n", GetParam().name, moved * 1000);
  RecordProperty("punched_ms", int(moved * 1000));
  EXPECT_LE(moved, testing::scaledSeconds(1.0));
  EXPECT_TRUE(road->service().waitFor("link path relay \u2192 punched (" + road->rig().peerRouterWanAddress() + ":", 5))
      << said();
  auto atPunch = std::filesystem::exists(dump) ? std::filesystem::file_size(dump) : 0;
  ASSERT_TRUE(session->waitFor("\"video\":", 60)) << session->output();
  EXPECT_NE(session->output().find("normal locally"), std::string::npos) << session->output();
  EXPECT_GT(std::filesystem::file_size(dump), atPunch) << "no video after the move";
  std::string probe = decoded(dump);
  EXPECT_EQ(probe.substr(0, 5), "h264,") << probe;
  EXPECT_GE(decodedFrames(probe), 100) << probe;
  session->stop(SIGTERM, 5);
  if (!GetParam().whole) return;

  // The keys go once the shell shows its prompt: a login shell's start-up may read the
  // terminal, and what was typed before would be its.
  const std::string keys = road->folder() + "/keys";
  ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
  std::vector<std::string> fed = {"sh", "-c", "exec \"$@\" < \"$0\"", keys};
  auto term = road->phone("term", {"--cols", "100", "--rows", "30"});
  fed.insert(fed.end(), term.begin(), term.end());
  auto typing = road->spawnPhone(fed, 60);
  int writer = -1;
  for (double until = seconds() + testing::scaledSeconds(10); writer < 0 && seconds() < until;) {
    writer = ::open(keys.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << typing->output();
  auto prompted = [&] {
    std::string out = typing->output();
    size_t attached = out.find("\"t\":\"attached\"");
    return attached != std::string::npos &&
           (out.find("# ", attached) != std::string::npos || out.find("$ ", attached) != std::string::npos);
  };
  for (double until = seconds() + testing::scaledSeconds(20); !prompted() && seconds() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(prompted()) << typing->output();
  const std::string typed = "echo h''i; exit 3\n";
  EXPECT_EQ(::write(writer, typed.data(), typed.size()), ssize_t(typed.size()));
  ::close(writer);
  EXPECT_EQ(typing->stop(0, 30), 3) << typing->output();
  EXPECT_NE(typing->output().find("hi\r\n"), std::string::npos) << typing->output();

  // Each call is a session of its own, as a phone that opens one to ask one thing: a hundred
  // back to back over the whole road (two hundred, four phones at once, on loopback in
  // PairedCallsOutside).
  std::vector<std::string> loop = {"sh", "-c", "for i in $(seq 100); do \"$@\" 2>/dev/null | cut -c1-80; done", "sh"};
  auto call = road->phone("call", {"GET", "/status"});
  loop.insert(loop.end(), call.begin(), call.end());
  auto calls = road->runPhone(loop, 900);
  size_t answered = 0;
  std::string others;
  std::istringstream lines(calls.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("200 {", 0) == 0) ++answered;
    else if (line != "normal locally") others += line + "\n";
  }
  EXPECT_EQ(answered, 100u) << others;

  ASSERT_EQ(road->dropUdpBetweenRouters(true).status, 0);
  const std::string relayed = road->folder() + "/relayed.h264";
  auto onRelay = watch(relayed, 60);
  ASSERT_TRUE(onRelay->waitFor("\"video\":", 60)) << onRelay->output() << said();
  EXPECT_TRUE(lineWith(onRelay->output(), "link session opened ").ends_with(" relay")) << onRelay->output();
  EXPECT_EQ(onRelay->output().find("punched"), std::string::npos) << onRelay->output();
  probe = decoded(relayed);
  EXPECT_EQ(probe.substr(0, 5), "h264,") << probe;
  EXPECT_GE(decodedFrames(probe), 40) << probe;
  onRelay->stop(SIGTERM, 5);
  ASSERT_EQ(road->dropUdpBetweenRouters(false).status, 0);

  // Killed while its session is open, the phone leaves the service a session it never closed.
  auto held = road->spawnPhone(road->phone("session", {"--script", road->file("hold.script", "wait nothing 60\n")}), 90);
  ASSERT_TRUE(held->waitFor("link session opened ", 20)) << held->output();
  pid_t phone = road->phonePid();
  ASSERT_GT(phone, 0);
  ASSERT_EQ(::kill(phone, SIGKILL), 0);
  held->stop(0, 5);
  double start = seconds();
  auto again = road->runPhone(road->phone("hello"), 30);
  double took = seconds() - start;
  std::printf("%s: welcomed again %.0f ms after the phone was killed\n", GetParam().name, took * 1000);
  EXPECT_EQ(again.status, 0) << again.output << said();
  EXPECT_NE(again.output.find("\"principal\":{\"device\":{\"id\":\"road-phone-01\""), std::string::npos) << again.output;
  // Not held back until the service gives up on the killed session.
  EXPECT_LT(took, testing::scaledSeconds(5.0)) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Roads, PhoneRoad,
                         ::testing::Values(Road{"BothMasquerade", Nat::masquerade, 0, true},
                                           Road{"BothFirewalled", Nat::firewalled, 0, false},
                                           Road{"BothMasqueradeOver100msRoundTrip", Nat::masquerade, 50, false},
                                           Road{"BothFirewalledOver100msRoundTrip", Nat::firewalled, 50, false}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelo
