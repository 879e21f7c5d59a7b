// Terminal sessions beside a bare pseudo-terminal in the same run: `cat` of a 256 MiB file
// through a session to a fast sink (and a bare read loop of the same command), a sink paced at
// 1 MiB/s, the keystroke echo round trip, and the memory a session holds for a stalled viewer.
#include "server/terminal/TerminalSession.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kelo;
using Steady = std::chrono::steady_clock;

namespace {

constexpr uint64_t kFileSize = 256ull << 20;

double seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

// Counts output; its backlog is what a pacing thread has not drained yet.
class CountingSink final : public TerminalSink {
 public:
  void terminalAttached(const TerminalAttached& attached) override { add(attached.replay.size()); }
  void terminalOutput(std::string_view bytes) override { add(bytes.size()); }
  void terminalEnded(const TerminalEnd&) override {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
  int64_t backlog() const override { return pending.load(); }
  void add(size_t bytes) {
    std::lock_guard lock(mutex);
    total += bytes;
    if (paced) pending += static_cast<int64_t>(bytes);
    if (keep) kept.emplace_back(bytes, 'x');
    changed.notify_all();
  }
  bool waitTotal(uint64_t at, double limit = 60) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(limit), [&] { return total >= at || ended; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  uint64_t total = 0;
  bool ended = false;
  bool paced = false;
  // Holds what it was handed, as a channel's outbox does for a viewer that does not read.
  bool keep = false;
  std::deque<std::string> kept;
  std::atomic<int64_t> pending{0};
};

std::shared_ptr<TerminalSession> sessionOf(const std::string& script) {
  auto session = TerminalSession::create("bench-session-id", 80, 24, std::nullopt, std::nullopt,
                                         std::vector<std::string>{"/bin/sh", "-c", script}, std::nullopt);
  session->start();
  return session;
}

// The same command on a bare pty, read in 64 KiB reads until its end.
double barePtyThroughput(const std::string& script) {
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    _exit(127);
  }
  std::vector<char> buffer(65536);
  uint64_t total = 0;
  auto start = Steady::now();
  for (;;) {
    ssize_t n = read(master, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  double elapsed = seconds(start);
  close(master);
  waitpid(pid, nullptr, 0);
  return total / elapsed / 1e6;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main() {
  std::string file = std::filesystem::temp_directory_path() / ("kelo-bench-term-" + std::to_string(getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 1024; ++i) block[i * 1000 % block.size()] = '\n';
    for (uint64_t i = 0; i < kFileSize / block.size(); ++i) out << block;
  }
  std::string command = "stty raw -echo; cat " + file;

  // Throughput to a sink that keeps up.
  double bare = barePtyThroughput(command);
  {
    auto sink = std::make_shared<CountingSink>();
    auto session = sessionOf(command);
    auto start = Steady::now();
    session->attach(sink, 0);
    sink->waitTotal(kFileSize);
    double rate = sink->total / seconds(start) / 1e6;
    std::printf("cat 256 MiB, fast sink: session %.0f MB/s, bare pty %.0f MB/s, ratio %.2f\n", rate, bare, rate / bare);
    session->end(TerminalEnd::killed());
  }

  // A viewer that takes 1 MiB/s: the session reads no faster and its backlog stays bounded.
  {
    auto sink = std::make_shared<CountingSink>();
    sink->paced = true;
    auto session = sessionOf(command);
    session->attach(sink, 0);
    std::atomic<bool> stop{false};
    int64_t worst = 0;
    std::thread drain([&] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        worst = std::max(worst, sink->pending.load());
        int64_t take = std::min<int64_t>(sink->pending.load(), 10'486);
        sink->pending -= take;
        session->drained();
      }
    });
    auto start = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double elapsed = seconds(start);
    uint64_t read;
    {
      std::lock_guard lock(sink->mutex);
      read = sink->total;
    }
    stop = true;
    drain.join();
    std::printf("cat 256 MiB, 1 MiB/s sink: read %.2f MiB/s over %.1f s, largest backlog %.2f MiB\n",
                read / elapsed / 1048576.0, elapsed, worst / 1048576.0);
    session->end(TerminalEnd::killed());
  }

  // Keystroke echo: one byte written, its echo seen.
  {
    std::vector<double> session, bareTimes;
    auto sink = std::make_shared<CountingSink>();
    auto shell = sessionOf("stty raw; exec cat >/dev/null");
    shell->attach(sink, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 2000; ++i) {
      uint64_t before;
      {
        std::lock_guard lock(sink->mutex);
        before = sink->total;
      }
      auto start = Steady::now();
      shell->write("a");
      sink->waitTotal(before + 1, 5);
      session.push_back(seconds(start) * 1e6);
    }
    shell->end(TerminalEnd::killed());

    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", "stty raw; exec cat >/dev/null", nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char c;
    while (poll(std::vector<pollfd>{{master, POLLIN, 0}}.data(), 1, 0) > 0 && read(master, &c, 1) == 1) {
    }
    for (int i = 0; i < 2000; ++i) {
      auto start = Steady::now();
      if (write(master, "a", 1) != 1 || read(master, &c, 1) != 1) break;
      bareTimes.push_back(seconds(start) * 1e6);
    }
    close(master);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::printf("keystroke echo: session p50 %.0f us, p99 %.0f us; bare pty p50 %.0f us, p99 %.0f us; p50 ratio %.2f\n",
                percentile(session, 0.5), percentile(session, 0.99), percentile(bareTimes, 0.5),
                percentile(bareTimes, 0.99), percentile(session, 0.5) / percentile(bareTimes, 0.5));
  }

  // Memory per session under a viewer that never reads: ring, backlog and one read.
  {
    constexpr int kSessions = 8;
    long before = rssKiB();
    std::vector<std::shared_ptr<TerminalSession>> sessions;
    std::vector<std::shared_ptr<CountingSink>> sinks;
    for (int i = 0; i < kSessions; ++i) {
      auto sink = std::make_shared<CountingSink>();
      sink->paced = sink->keep = true;
      auto session = sessionOf("stty raw -echo; exec yes");
      session->attach(sink, 0);
      sessions.push_back(session);
      sinks.push_back(sink);
    }
    for (auto& session : sessions) {
      while (!session->readingPaused()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long after = rssKiB();
    std::printf("stalled viewer: %.2f MiB per session (ring 1 MiB + backlog held %.2f MiB)\n",
                (after - before) / 1024.0 / kSessions, sinks[0]->pending.load() / 1048576.0);
    for (auto& session : sessions) session->end(TerminalEnd::killed());
  }
  std::filesystem::remove(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}
