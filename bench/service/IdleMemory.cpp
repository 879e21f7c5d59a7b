// The service's resident memory on the virtual desktop, in one run: starts kelo-desk on a private
// socket and prints VmRSS from /proc at 1, 10 and 30 s idle, after 100 GET /frame and a 10 s
// GET /stream of moving pictures, and with 100 idle local connections, each beside its goal; the start-up peak
// (VmHWM after 30 s idle, the encoder measurement done) and the peak at the end. Then, on a
// service of its own, how long a GET /stream sent as soon as it answers waits for its first part,
// and whether the start-up encoder measurement was still running then.
//   kelo_bench_service_memory [--load]
// With --load the whole run is repeated beside CPU hogs on every core, and both print.
#include "support/CPULoad.h"
#include "support/DeskProcess.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int stills = 100;
constexpr auto streamFor = std::chrono::seconds(10);
constexpr int idleConnections = 100;

// Sends one GET and reads until the server closes, `until` passes or nothing comes for 10 s;
// the bytes read, head included, or -1 when nobody answered.
long long get(const std::string& path, const std::string& target, Clock::time_point until) {
  int fd = connectUnix(path);
  if (fd < 0) return -1;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  long long total = 0;
  char buffer[65536];
  while (Clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 10'000) + 1)) <= 0) break;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    total += got;
  }
  ::close(fd);
  return total;
}

bool answers(const std::string& path) {
  return get(path, "/status", Clock::now() + std::chrono::seconds(2)) > 0;
}

double megabytes(long kilobytes) { return kilobytes / 1024.0; }

void printRow(const char* label, const DeskProcess& desk, double goalMB) {
  double rss = megabytes(desk.status("VmRSS"));
  if (goalMB > 0) {
    std::printf("%-52s VmRSS %6.1f MB   goal < %2.0f MB   %.2f× of goal\n", label, rss, goalMB, rss / goalMB);
  } else {
    std::printf("%-52s VmRSS %6.1f MB\n", label, rss);
  }
  std::fflush(stdout);
}

void sleepUntil(Clock::time_point when) { std::this_thread::sleep_until(when); }

// Starts the service on a scene whose pictures move, so that a stream encodes something; the
// block the motion paints leaves stills and idle figures as on the default scene.
bool startMoving(DeskProcess& desk) {
  const std::string scenePath = desk.folder() + "/scene.json";
  std::ofstream(scenePath) << R"({"motion": {}})";
  return desk.start(KELO_DESK_BINARY, {"KELO_VIRTUAL_SCENE=" + scenePath});
}

// Whether a process started by `parent` still runs with `argument` among its arguments.
bool childRunsWith(pid_t parent, const std::string& argument) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool child = false;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) child = std::atol(line.c_str() + 5) == parent;
    }
    if (!child) continue;
    std::ifstream file(entry.path() / "cmdline");
    for (std::string each; std::getline(file, each, '\0');) {
      if (each == argument) return true;
    }
  }
  return false;
}

// The milliseconds from sending GET /stream to the end of its first part, or -1 when none came
// within `limit`.
double firstPartMs(const std::string& path, std::chrono::seconds limit) {
  int fd = connectUnix(path);
  if (fd < 0) return -1;
  const auto sent = Clock::now();
  const std::string request = "GET /stream?fps=30 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string bytes;
  char buffer[65536];
  double ms = -1;
  while (ms < 0 && Clock::now() < sent + limit) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // The reply's head, then the part's head with its Content-Length, then that many bytes.
    size_t head = bytes.find("\r\n\r\n");
    size_t partHead = head == std::string::npos ? head : bytes.find("\r\n\r\n", head + 4);
    size_t length = partHead == std::string::npos ? partHead : bytes.rfind("Content-Length: ", partHead);
    if (length == std::string::npos || length < head) continue;
    if (bytes.size() >= partHead + 4 + std::strtoull(bytes.c_str() + length + 16, nullptr, 10))
      ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  }
  ::close(fd);
  return ms;
}

int firstStream(const std::string& conditions) {
  DeskProcess desk;
  if (!startMoving(desk)) return 1;
  if (!desk.waitUntilAnswering()) {
    std::fprintf(stderr, "the service did not answer\n");
    return 1;
  }
  const double since = std::chrono::duration<double, std::milli>(Clock::now() - desk.startedAt()).count();
  const bool measuringBefore = childRunsWith(desk.pid(), "--measure-encoders");
  const double ms = firstPartMs(desk.socket(), std::chrono::seconds(30));
  const bool measuringAfter = childRunsWith(desk.pid(), "--measure-encoders");
  if (ms < 0) {
    std::printf("first GET /stream, %s: no part within 30 s\n", conditions.c_str());
    desk.stop();
    return 1;
  }
  std::printf("first GET /stream, %.0f ms after the start, %s: first part after %.0f ms (the encoder measurement %s); "
              "goal <= 1000 ms, %s\n",
              since, conditions.c_str(), ms,
              measuringAfter ? "still running" : measuringBefore ? "running when it was sent" : "already done",
              ms <= 1000 ? "met" : "MISSED");
  std::fflush(stdout);
  return desk.stop() ? 0 : 1;
}

int measure(const std::string& conditions) {
  DeskProcess desk;
  if (!startMoving(desk)) return 1;
  const std::string socketPath = desk.socket();
  const auto started = desk.startedAt();
  // The service is killed when `desk` goes.
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
  };
  if (!desk.waitUntilAnswering()) return fail("the service did not answer");

  std::printf("kelo-desk --socket on the virtual desktop, resident memory, %s\n", conditions.c_str());
  sleepUntil(started + std::chrono::seconds(1));
  printRow("idle 1 s after start", desk, 0);
  sleepUntil(started + std::chrono::seconds(10));
  printRow("idle 10 s after start", desk, 30);
  sleepUntil(started + std::chrono::seconds(30));
  printRow("idle 30 s after start", desk, 30);
  const double startPeak = megabytes(desk.status("VmHWM"));
  std::printf("%-52s VmHWM %6.1f MB   goal < 60 MB   %.2f× of goal\n", "start-up peak", startPeak, startPeak / 60);

  long idleThreads = desk.status("Threads");
  for (int i = 0; i < stills; ++i) {
    if (get(socketPath, "/frame", Clock::now() + std::chrono::seconds(10)) <= 0) return fail("GET /frame gave nothing");
  }
  long long streamed = get(socketPath, "/stream?fps=30", Clock::now() + streamFor);
  if (streamed < 0) return fail("GET /stream gave nothing");
  // The stream has ended once its threads are gone.
  auto settled = Clock::now() + std::chrono::seconds(10);
  while (desk.status("Threads") > idleThreads && Clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  char label[96];
  std::snprintf(label, sizeof label, "after %d GET /frame and a 10 s GET /stream (%lld kB)", stills, streamed / 1024);
  printRow(label, desk, 40);

  std::vector<int> connections;
  for (int i = 0; i < idleConnections; ++i) {
    int fd = connectUnix(socketPath);
    if (fd < 0) break;
    connections.push_back(fd);
  }
  // Each connection's thread is running once the service answers one more.
  answers(socketPath);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::snprintf(label, sizeof label, "with %zu idle local connections", connections.size());
  printRow(label, desk, 60);
  for (int fd : connections) ::close(fd);

  std::printf("%-52s VmHWM %6.1f MB\n", "peak", megabytes(desk.status("VmHWM")));
  return desk.stop() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool load = argc == 2 && std::string(argv[1]) == "--load";
  if (argc > 1 && !load) {
    std::fprintf(stderr, "usage: %s [--load]\n", argv[0]);
    return 2;
  }
  int failed = measure("as the machine is (" + kelo::loadAverage() + ")");
  failed |= firstStream("as the machine is (" + kelo::loadAverage() + ")");
  if (load) {
    kelo::CPULoad hogs;
    const std::string beside = "beside " + std::to_string(hogs.cores()) + " CPU hogs";
    failed |= measure(beside + " (" + kelo::loadAverage() + ")");
    failed |= firstStream(beside + " (" + kelo::loadAverage() + ")");
  }
  return failed;
}
