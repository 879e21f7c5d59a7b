// The clipboard and the Esc stop on a real X server, each figure next to xclip doing the same
// by itself:
//   - a copy by xclip until its line is on GET /events (p50; the monitor polls every 0.5 s);
//   - a 1 MiB POST /clipboard read back by `xclip -o`, against xclip copying to xclip;
//   - a 16 MiB copy by xclip read by GET /clipboard, against xclip reading it;
//   - `xdotool key Escape` until the abort line is on GET /events (p50).
//
//   kelo_bench_clipboard [--rounds N]
//
// It starts its own Xvfb and runs the service's server on the X11 desktop in a temporary folder.
#include "platform/x11/X11Desktop.h"
#include "server/host/service/ScreenService.h"
#include "support/ChildProcess.h"
#include "support/XvfbServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

int connectTo(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string request(const std::string& socketPath, const std::string& method, const std::string& path,
                    const std::string& body = {}) {
  int fd = connectTo(socketPath);
  if (fd < 0) return {};
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  std::string all = head + body;
  size_t sent = 0;
  while (sent < all.size()) {
    ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  ssize_t count;
  while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(count));
  ::close(fd);
  return reply;
}

// GET /events read on a thread of its own; lines are matched as they come.
class EventsReader {
 public:
  explicit EventsReader(const std::string& socketPath) : fd_(connectTo(socketPath)) {
    std::string head = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] {
      char buffer[65536];
      ssize_t count;
      while ((count = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
        std::lock_guard guard(lock_);
        text_.append(buffer, static_cast<size_t>(count));
        changed_.notify_all();
      }
    });
  }
  ~EventsReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Waits (at most 5 s) for `needle` after everything matched before.
  bool waitFor(const std::string& needle) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(5), [&] {
      size_t at = text_.find(needle, consumed_);
      if (at == std::string::npos) return false;
      consumed_ = at + needle.size();
      return true;
    });
  }

 private:
  int fd_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
  size_t consumed_ = 0;
  std::thread thread_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string letters(size_t size, char first) {
  std::string out(size, ' ');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  std::unique_ptr<kelo::XvfbServer> xvfb;
  try {
    xvfb = std::make_unique<kelo::XvfbServer>(1280, 800);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "no X server: %s\n", failure.what());
    return 1;
  }
  const std::string display = xvfb->display();
  std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  std::filesystem::path folder = pattern;
  const std::string socketPath = (folder / "k.sock").string();

  kelo::platform::Platform::setCurrent(std::make_shared<kelo::platform::X11Desktop>(display));
  kelo::ScreenService::Options options;
  options.calibrateEncoder = false;
  auto service = std::make_shared<kelo::ScreenService>(socketPath, std::nullopt, false, options);
  service->start();
  auto events = std::make_unique<EventsReader>(socketPath);
  events->waitFor("\"type\":\"state\"");

  std::vector<double> copyToLine;
  for (int round = 0; round < rounds; ++round) {
    std::string text = "copied-" + std::to_string(round);
    auto start = SteadyClock::now();
    kelo::ChildProcess xclip(display, {"xclip", "-quiet", "-selection", "clipboard"});
    xclip.feed(text);
    if (events->waitFor("\"preview\":\"" + text + "\"")) copyToLine.push_back(seconds(start));
    // Copies that land on the same poll would share a line; keep them apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::printf("xclip copy -> /events line: p50 %.3f s over %zu of %d copies (goal <= 0.6 s)\n", median(copyToLine),
              copyToLine.size(), rounds);

  const std::string mebibyte = letters(1 << 20, 'a');
  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    auto start = SteadyClock::now();
    request(socketPath, "POST", "/clipboard", "{\"text\":\"" + mebibyte + "\"}");
    std::string pasted = kelo::ChildProcess(display, {"xclip", "-o", "-selection", "clipboard"}).output();
    if (pasted == mebibyte) ours.push_back(seconds(start));
    start = SteadyClock::now();
    kelo::ChildProcess owner(display, {"xclip", "-quiet", "-selection", "clipboard"});
    owner.feed(mebibyte);
    std::string other;
    while (other != mebibyte && seconds(start) < 5) {
      other = kelo::ChildProcess(display, {"xclip", "-o", "-selection", "clipboard"}).output();
    }
    if (other == mebibyte) theirs.push_back(seconds(start));
  }
  std::printf("1 MiB POST /clipboard -> xclip -o: %.3f s; xclip -> xclip: %.3f s; ratio %.2f (goal <= 1.5)\n",
              median(ours), median(theirs), median(ours) / median(theirs));

  const std::string big = letters(16 << 20, 'A');
  ours.clear();
  theirs.clear();
  for (int round = 0; round < std::min(rounds, 3); ++round) {
    kelo::ChildProcess owner(display, {"xclip", "-quiet", "-selection", "clipboard"});
    owner.feed(big);
    // Each reader starts once the copy is on the clipboard.
    std::string probe;
    auto wait = SteadyClock::now();
    while (probe.size() < 10 && seconds(wait) < 5) {
      probe = kelo::ChildProcess(display, {"xclip", "-o", "-selection", "clipboard"}).output().substr(0, 10);
    }
    auto start = SteadyClock::now();
    std::string reply = request(socketPath, "GET", "/clipboard");
    if (reply.find("\"size\":16777216") != std::string::npos) ours.push_back(seconds(start));
    start = SteadyClock::now();
    std::string other = kelo::ChildProcess(display, {"xclip", "-o", "-selection", "clipboard"}).output();
    if (other == big) theirs.push_back(seconds(start));
  }
  std::printf("16 MiB xclip copy -> GET /clipboard: %.3f s; xclip -o: %.3f s; ratio %.2f (goal <= 1.5)\n",
              median(ours), median(theirs), median(ours) / median(theirs));

  std::vector<double> escToAbort;
  for (int round = 0; round < rounds; ++round) {
    request(socketPath, "POST", "/automation", R"({"active":true,"label":"bench"})");
    auto start = SteadyClock::now();
    kelo::ChildProcess(display, {"xdotool", "key", "Escape"}).output();
    if (events->waitFor("{\"type\":\"abort\",\"reason\":\"esc\"}\n")) escToAbort.push_back(seconds(start));
  }
  std::printf("xdotool key Escape -> abort line: p50 %.1f ms over %zu of %d (goal < 50 ms)\n",
              median(escToAbort) * 1000, escToAbort.size(), rounds);
  std::fflush(stdout);

  events.reset();
  service->stop();
  service.reset();
  kelo::platform::Platform::setCurrent(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
