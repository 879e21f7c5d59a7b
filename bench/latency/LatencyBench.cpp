// The latency a person holding the phone feels: a picture's capture at the service to its
// reassembly at the phone-like client, over the link, beside the bare encode of the same
// pictures and the wire's own one-way delay.
//
// `kelo-desk --remote` runs on the virtual desktop with moving pictures (a scene with a
// motion: every picture differs from the last); `kelo-link-client session` opens a video
// stream, watches it for the given time and prints its summary (capture → completed p50 and
// p99, pictures completed, repaired by FEC or by NACK, lost). Both run on this machine, so the
// service's capture stamps and the client's clock are one clock. Wires:
//   loopback, and as root with vde2, two network namespaces joined by wirefilter:
//   20 ms each way; the same with 2 % loss; with 2 % loss and about 1 % reordering.
// 1920 and 1280 wide (a width above the service's cap, 1600 by default, goes at the cap: 1600×900),
// 30 and 60 pictures per second; every figure a median of rounds.
// The bare side: the same scene's capture in this process, each picture converted and encoded
// (software H.264) as delivered, timed from delivery to the encoded unit, as the stream
// benchmark's bare side does. The wire's one-way delay, loss and reordering come from numbered
// 1,200-byte datagrams sent across it on their own, 0.5 ms apart, and once more a frame apart.
//
// usage: kelo_bench_latency [--seconds N (10)] [--rounds N (3)] [--wires loopback,20ms,loss,reorder]
//                           [--sizes 1920,1280] [--fps 30,60] [--trace DIR]
// --trace DIR lets the service write its link traces there (KELO_LINK_TRACE).
// On loopback it also prints the service's resident memory at its highest during one phone
// session of the first size and rate, beside a local GET /stream of the same pictures.

#include "WireProbe.h"
#include "base/text/Json.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualScene.h"
#include "server/video/stream/StreamRoute.h"
#include "support/CPULoad.h"
#include "support/BareEncode.h"
#include "support/ServiceProcess.h"
#include "support/ShellCommand.h"
#include "support/UnixHTTP.h"
#include "support/VdeWire.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kelo;

namespace {

namespace fs = std::filesystem;

const std::string desk = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string client = KELO_BINARY_DIR "/tools/kelo-link-client/kelo-link-client";
const char* const scene = R"({"motion": {}})";
constexpr int bareKbps = 8000;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Shape {
  int width;
  int fps;
  int height() const { return width * 9 / 16; }
};

struct Bare {
  double p50 = 0, p99 = 0;
};

// The scene's capture at this size and rate, each picture converted and encoded on the
// capture's thread as it is delivered.
Bare bareEncode(platform::VirtualDesktop& desktop, const Shape& shape, double seconds) {
  auto run = bareCaptureEncode(desktop.capture(), shape.width, shape.fps, bareKbps, seconds);
  return {quantile(run.latencies, 0.5), quantile(run.latencies, 0.99)};
}

struct Session {
  bool ok = false;
  std::string why;
  double p50 = 0, p99 = 0, max = 0, nackP99 = 0;
  double completed = 0, skipped = 0, lost = 0, fec = 0, nack = 0, repeat = 0;
  double load = 0;
};

struct WireCase {
  const char* name;
  const char* label;
  const char* filter;  // wirefilter's options; none: loopback
};

const WireCase wireCases[] = {
    {"loopback", "loopback", nullptr},
    {"20ms", "20 ms each way", "-d 20"},
    {"loss", "20 ms, 2 % loss", "-d 20 -l 2"},
    // Two milliseconds of jitter: a datagram overtakes one sent just before it now and then.
    {"reorder", "20 ms, 2 % loss, reordering", "-d 20+2 -l 2"},
};

struct Resident {
  double rssMB = 0, anonMB = 0;
};

double statusKB(const std::string& text, const char* field) {
  auto at = text.find(field);
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + std::strlen(field));
}

// The highest VmRSS of `pid` while `work` runs, read from /proc every 50 ms and once after it, with
// RssAnon then.
template <class Work>
Resident peakWhile(pid_t pid, Work work) {
  Resident peak;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    for (bool last = false; !last;) {
      last = done;
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      double rss = statusKB(text, "VmRSS:") / 1024;
      if (rss > peak.rssMB) peak = {rss, statusKB(text, "RssAnon:") / 1024};
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  work();
  done = true;
  sampler.join();
  return peak;
}

// One kelo-desk with its link, in side b of the wire or on loopback.
class Service {
 public:
  Service(const fs::path& dir, const VdeWire* wire, const std::string& trace)
      : dir_(dir), process_(wire ? "/usr/sbin/ip" : desk, arguments(dir, wire), environment(dir, trace)) {
    // The link's listener starts once something needs it: a pairing code.
    up_ = process_.waitForLine("listening on " + socket()) && !pairingCode().empty() &&
          process_.waitForLine("link: listening on udp port ");
    if (!up_) return;
    for (const auto& line : process_.messages()) {
      auto at = line.find("link: listening on udp port ");
      if (at != std::string::npos) port_ = line.substr(at + 28, line.find(' ', at + 28) - at - 28);
    }
    Json status = parseJson(unixHTTP(socket(), "GET", "/status").body);
    if (status.is_object() && status["link"].is_object() && status["link"]["id"].is_string())
      id_ = status["link"]["id"].get<std::string>();
    up_ = !port_.empty() && !id_.empty();
    if (up_) idleAnonMB_ = peakWhile(process_.pid(), [] {}).anonMB;
  }
  ~Service() {
    process_.signal(SIGTERM);
    process_.wait();
  }

  bool up() const { return up_; }
  pid_t pid() const { return process_.pid(); }
  double idleAnonMB() const { return idleAnonMB_; }
  const std::string& id() const { return id_; }
  const std::string& port() const { return port_; }
  std::string socket() const { return (dir_ / "screen.sock").string(); }
  // A new pairing code: each session pairs as a device of its own.
  std::string pairingCode() {
    Json pairing = parseJson(unixHTTP(socket(), "POST", "/remote/pairing").body);
    if (!pairing.is_object() || !pairing["pairing"].is_object() || !pairing["pairing"]["code"].is_string()) return "";
    return pairing["pairing"]["code"].get<std::string>();
  }

 private:
  static std::vector<std::string> arguments(const fs::path& dir, const VdeWire* wire) {
    std::vector<std::string> own = {"--socket", (dir / "screen.sock").string(), "--remote"};
    if (!wire) return own;
    std::vector<std::string> all = {"netns", "exec", wire->nameOf('b'), desk};
    all.insert(all.end(), own.begin(), own.end());
    return all;
  }
  static std::vector<std::string> environment(const fs::path& dir, const std::string& trace) {
    const std::string d = dir.string();
    std::vector<std::string> env = {"HOME=" + d,
                                    "KELO_HOME=" + d,
                                    "XDG_RUNTIME_DIR=" + d + "/run",
                                    "KELO_PLATFORM=virtual",
                                    "KELO_VIRTUAL_SCENE=" + d + "/scene.json",
                                    "KELO_AUDIO_BACKEND=virtual",
                                    "KELO_LINK_PORT=0",
                                    "KELO_LINK_RELAYS=off",
                                    "KELO_LINK_STUN=off",
                                    "KELO_LINK_RTC_PORT=off"};
    if (!trace.empty()) env.push_back("KELO_LINK_TRACE=" + trace);
    return env;
  }

  fs::path dir_;
  ServiceProcess process_;
  bool up_ = false;
  double idleAnonMB_ = 0;
  std::string port_, id_;
};

double member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// One phone-like session watching stream 1 for `seconds`.
Session watch(Service& service, const VdeWire* wire, const fs::path& dir, const Shape& shape, double seconds,
              int device) {
  Session out;
  const std::string code = service.pairingCode();
  if (code.empty()) {
    out.why = "no pairing code";
    return out;
  }
  const std::string script = (dir / "script").string();
  char query[96];
  std::snprintf(query, sizeof query, "fps=%d&maxWidth=%d", shape.fps, shape.width);
  std::ofstream(script) << "send {\"t\":\"video.open\",\"id\":1,\"query\":\"" << query << "\"}\n"
                        << "wait video.opened\n"
                        << "sleep " << seconds << "\n"
                        << "send {\"t\":\"video.close\",\"id\":1}\n"
                        << "wait video.closed\n";
  const std::string address = std::string(wire ? VdeWire::addressB : "127.0.0.1") + ":" + service.port();
  std::string command = "timeout " + std::to_string(static_cast<int>(seconds) + 40) + " ";
  if (wire) command += "ip netns exec " + wire->nameOf('a') + " ";
  command += client + " session --id " + service.id() + " --addr " + address + " --credential 'pair " + code +
             "' --device bench-phone-" + std::to_string(device) + " 'Bench Phone' --connect-ms 5000 --script " +
             script + " 2>&1";
  out.load = loadAverageOneMinute();
  const std::string text = ::kelo::testing::runShell(command).output;
  Json summary;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("{", 0) == 0 && line.find("\"video\":") != std::string::npos) summary = parseJson(line);
  }
  if (!summary.is_object() || !summary["video"].is_object() || !summary["video"]["1"].is_object()) {
    out.why = "no summary: " + text.substr(text.size() > 400 ? text.size() - 400 : 0);
    return out;
  }
  const Json& v = summary["video"]["1"];
  out.ok = true;
  out.completed = member(v, "completed");
  out.skipped = member(v, "skipped");
  out.lost = member(v, "lost");
  out.fec = member(v, "fecRepaired");
  out.nack = member(v, "nackRepaired");
  out.repeat = member(v, "repeatRepaired");
  if (v["latencyMs"].is_object()) {
    out.p50 = member(v["latencyMs"], "p50");
    out.p99 = member(v["latencyMs"], "p99");
    out.max = member(v["latencyMs"], "max");
  }
  if (v["nackRepairedMs"].is_object()) out.nackP99 = member(v["nackRepairedMs"], "max");
  return out;
}

// A local GET /stream of the same pictures, read for `seconds`; the bytes that came.
size_t streamLocally(const std::string& socket, const Shape& shape, double seconds) {
  char target[96];
  std::snprintf(target, sizeof target, "/stream?fps=%d&maxWidth=%d", shape.fps, shape.width);
  UnixHTTPConnection stream(socket);
  stream.send("GET", target);
  if (stream.readHead() != 200) return 0;
  size_t bytes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    auto line = stream.readLine(2'000);
    if (!line) break;
    bytes += line->size();
  }
  return bytes;
}

std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int rounds = 3;
  std::vector<std::string> wires = {"loopback", "20ms", "loss", "reorder"};
  std::vector<int> widths = {1920, 1280}, rates = {30, 60};
  std::string trace;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--seconds") seconds = std::max(1.0, std::atof(value.c_str()));
    else if (option == "--rounds") rounds = std::max(1, std::atoi(value.c_str()));
    else if (option == "--wires") wires = listOf(value);
    else if (option == "--trace") trace = value;
    else if (option == "--sizes" || option == "--fps") {
      std::vector<int> numbers;
      for (const auto& item : listOf(value)) numbers.push_back(std::atoi(item.c_str()));
      (option == "--sizes" ? widths : rates) = numbers;
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (!fs::exists(desk) || !fs::exists(client)) {
    std::printf("skipped: kelo-desk and kelo-link-client are not built\n");
    return 0;
  }
  Log::setSink([](std::string_view) {});
  std::vector<Shape> shapes;
  for (int w : widths)
    // The service sends no wider than its cap (KELO_VIDEO_MAX_WIDTH, which it inherits from
    // here), so the bare side encodes that size too.
    for (int f : rates) shapes.push_back({std::min(w, Router::videoMaxWidth()), f});

  // The bare encode of the same pictures, rounds alternating over the shapes.
  auto desktop = std::make_shared<platform::VirtualDesktop>(platform::VirtualScene::parse(scene));
  platform::Platform::setCurrent(desktop);
  std::vector<std::vector<double>> bareP50(shapes.size()), bareP99(shapes.size());
  std::vector<double> bareLoads;
  for (int r = 0; r < rounds; ++r) {
    for (size_t s = 0; s < shapes.size(); ++s) {
      bareLoads.push_back(loadAverageOneMinute());
      Bare b = bareEncode(*desktop, shapes[s], std::min(seconds, 4.0));
      bareP50[s].push_back(b.p50);
      bareP99[s].push_back(b.p99);
    }
  }
  platform::Platform::setCurrent(nullptr);
  desktop.reset();
  std::printf("moving pictures (virtual scene with a motion), H.264; medians of %d rounds of %.0f s; load is the 1-minute "
              "load average\n",
              rounds, seconds);
  for (size_t s = 0; s < shapes.size(); ++s)
    std::printf("bare encode %dx%d %d fps: p50 %.2f ms, p99 %.2f ms (load %.1f)\n", shapes[s].width, shapes[s].height(),
                shapes[s].fps, median(bareP50[s]), median(bareP99[s]), median(bareLoads));

  std::string tmpl = (fs::temp_directory_path() / "kelo-latency-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  int device = 0;
  int failures = 0;
  for (const auto& name : wires) {
    const WireCase* wc = nullptr;
    for (const auto& c : wireCases)
      if (name == c.name) wc = &c;
    if (!wc) {
      std::fprintf(stderr, "unknown wire %s\n", name.c_str());
      return 2;
    }
    std::unique_ptr<VdeWire> wire;
    if (wc->filter) {
      wire = std::make_unique<VdeWire>("kklat", wc->filter);
      if (!wire->why.empty()) {
        std::printf("%s: skipped: %s\n", wc->label, wire->why.c_str());
        continue;
      }
    }
    auto figures = probeWire(wire.get());
    if (!figures) {
      // The taps may still be coming up.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      figures = probeWire(wire.get());
    }
    double oneWay = figures ? figures->oneWayP50Ms : 0;
    if (!figures) std::printf("%s: the wire's own delay could not be measured\n", wc->label);
    if (figures)
      std::printf("%s: wire alone one-way p50 %.2f ms, p99 %.2f ms, loss %.1f %%, reordered %.2f %% (load %.1f)\n",
                  wc->label, figures->oneWayP50Ms, figures->oneWayP99Ms, figures->lossPct(), figures->reorderPct(),
                  loadAverageOneMinute());
    // The pictures of these scenes are a datagram or two a frame apart, and the emulated wire
    // holds datagrams that come that seldom 0.2–0.8 ms longer than the dense probe's: printed
    // beside it, so that this share of a figure is not read as the service's. The goals keep
    // the dense figure.
    if (wire) {
      if (auto sparse = probeWire(wire.get(), 150, 33'333))
        std::printf("%s: wire alone, datagrams 33 ms apart: one-way p50 %.2f ms, p99 %.2f ms (load %.1f)\n", wc->label,
                    sparse->oneWayP50Ms, sparse->oneWayP99Ms, loadAverageOneMinute());
    }
    // A home of its own: each session pairs a device, and a service keeps at most 32.
    const fs::path home = dir / name;
    fs::create_directories(home / "run");
    std::ofstream(home / "scene.json") << scene;
    Service service(home, wire.get(), trace);
    if (!service.up()) {
      std::printf("%s: the service did not start\n", wc->label);
      failures += 1;
      continue;
    }
    std::vector<std::vector<Session>> runs(shapes.size());
    for (int r = 0; r < rounds; ++r) {
      for (size_t s = 0; s < shapes.size(); ++s) {
        Session one = watch(service, wire.get(), dir, shapes[s], seconds, ++device);
        if (!one.ok) {
          std::printf("%s %dx%d %d fps: %s\n", wc->label, shapes[s].width, shapes[s].height(), shapes[s].fps,
                      one.why.c_str());
          failures += 1;
          continue;
        }
        runs[s].push_back(one);
      }
    }
    if (!wire && !shapes.empty()) {
      const double idleAfter = peakWhile(service.pid(), [] {}).anonMB;
      const Shape& shape = shapes.front();
      Session one;
      Resident phone = peakWhile(service.pid(), [&] { one = watch(service, nullptr, dir, shape, seconds, ++device); });
      size_t bytes = 0;
      Resident local = peakWhile(service.pid(), [&] { bytes = streamLocally(service.socket(), shape, seconds); });
      if (!one.ok || bytes == 0) {
        std::printf("memory: %s\n", !one.ok ? one.why.c_str() : "the local stream gave nothing");
        failures += 1;
      } else {
        std::printf(
            "memory %dx%d %d fps, %.0f s: the service's VmRSS at its highest during a phone session %.1f MB (anonymous "
            "%.1f), during a local GET /stream of the same pictures %.1f MB (anonymous %.1f, %zu kB): %.2f×; goal "
            "≤ 45 MB, %s\n",
            shape.width, shape.height(), shape.fps, seconds, phone.rssMB, phone.anonMB, local.rssMB, local.anonMB,
            bytes / 1024, phone.rssMB / local.rssMB, phone.rssMB <= 45 ? "met" : "MISSED");
        std::printf("memory: the service's anonymous memory idle after the %d sessions before these two %.1f MB, idle at "
                    "the start %.1f MB\n",
                    rounds * static_cast<int>(shapes.size()), idleAfter, service.idleAnonMB());
      }
      std::fflush(stdout);
    }
    const double rtt = 2 * oneWay;
    for (size_t s = 0; s < shapes.size(); ++s) {
      if (runs[s].empty()) continue;
      auto med = [&](double Session::*field) {
        std::vector<double> values;
        for (const auto& one : runs[s]) values.push_back(one.*field);
        return median(values);
      };
      const double p50 = med(&Session::p50), p99 = med(&Session::p99);
      const double b50 = median(bareP50[s]), b99 = median(bareP99[s]);
      // Goals: the bare encode plus the wire, plus 2 ms at p50; at p99 the bare p99 plus 5 ms
      // plus the wire, and over a wire one round trip more (room for one repair).
      const double goal50 = b50 + oneWay + 2, goal99 = b99 + 5 + oneWay + rtt;
      std::printf(
          "%s %dx%d %d fps: capture→completed p50 %.2f ms, p99 %.2f ms, max %.2f ms; beside bare encode %.2f / %.2f + "
          "wire %.2f: p50 %+.2f ms (goal %.2f, %s), p99 %+.2f ms (goal %.2f, %s); pictures %.0f, FEC-repaired %.0f, "
          "NACK-repaired %.0f (slowest %.2f ms), by the tail's repeat %.0f, lost %.0f, skipped %.0f (load %.1f)\n",
          wc->label, shapes[s].width, shapes[s].height(), shapes[s].fps, p50, p99, med(&Session::max), b50, b99, oneWay,
          p50 - b50 - oneWay, goal50, p50 <= goal50 ? "met" : "MISSED", p99 - b99 - oneWay, goal99,
          p99 <= goal99 ? "met" : "MISSED", med(&Session::completed), med(&Session::fec), med(&Session::nack),
          med(&Session::nackP99), med(&Session::repeat), med(&Session::lost), med(&Session::skipped), med(&Session::load));
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failures ? 1 : 0;
}
