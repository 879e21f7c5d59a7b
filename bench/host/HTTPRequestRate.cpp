// Requests per second over the local Unix socket, one request per connection as the service
// serves them, with 1 and with 16 clients at once, beside a minimal epoll server that answers
// every request with the same bytes (alternating rounds, medians). Only 200 answers count;
// anything else is a failure.
//
//   kelo_bench_http_requests [PATH] [--seconds S] [--socket SOCKET] [--load]
//
// With --load the rounds run again beside CPU hogs on every core, and both figures print.
// PATH defaults to /status. Without --socket the benchmark runs its own server with the
// service's route table in a temporary folder; with it, it measures the service listening
// there. S is the length of each round.
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/routes/Router.h"

#include "support/CPULoad.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// One request on a new connection; the reply's status code, or 0 when the exchange failed.
int requestOnce(const std::string& socketPath, const std::string& request, std::string* replyOut = nullptr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string reply;
    char buffer[16384];
    ssize_t count;
    while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(count));
    if (reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12) status = std::atoi(reply.substr(9, 3).c_str());
    if (replyOut) *replyOut = reply;
  }
  ::close(fd);
  return status;
}

struct Result {
  double perSecond;
  long failures;
};

Result measure(const std::string& socketPath, const std::string& request, int clients, double seconds) {
  std::atomic<bool> running{true};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  auto start = SteadyClock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (running.load(std::memory_order_relaxed)) {
        if (requestOnce(socketPath, request) != 200) {
          failed.fetch_add(1, std::memory_order_relaxed);
        } else {
          done.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  running = false;
  for (auto& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return {static_cast<double>(done.load()) / elapsed, failed.load()};
}

// The anchor: one thread on epoll, non-blocking sockets: accept, read the head, write `reply`,
// close. A thread per connection would be the service's own shape, but on a busy machine its
// thread starts collapse and the ratio says more about the scheduler than about the service.
class EpollServer {
 public:
  EpollServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 512) != 0)
      throw std::runtime_error("epoll server: cannot listen on " + path);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch(fd_);
    watch(wake_);
    thread_ = std::thread([this] { loop(); });
  }
  ~EpollServer() {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) std::perror("eventfd");
    thread_.join();
    for (auto& [client, head] : heads_) ::close(client);
    ::close(wake_);
    ::close(epoll_);
    ::close(fd_);
  }

 private:
  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void loop() {
    epoll_event events[64];
    for (;;) {
      const int count = ::epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) return;
        if (fd == fd_) {
          for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            heads_[client];
            watch(client);
          }
          continue;
        }
        std::string& head = heads_[fd];
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) head.append(buffer, static_cast<size_t>(got));
        const bool complete = head.find("\r\n\r\n") != std::string::npos;
        if (!complete && got < 0 && errno == EAGAIN) continue;
        // The reply fits the socket's buffer, so one send finishes it.
        if (complete) ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        heads_.erase(fd);
        ::close(fd);  // also leaves the epoll set
      }
    }
  }

  int fd_ = -1;
  int epoll_ = -1;
  int wake_ = -1;
  std::string reply_;
  std::map<int, std::string> heads_;
  std::thread thread_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "/status";
  std::string socketPath;
  double seconds = 1;
  bool load = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--load") {
      load = true;
    } else if (argument == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (argument == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (!argument.empty() && argument[0] == '/') {
      path = argument;
    } else {
      std::fprintf(stderr, "usage: %s [PATH] [--seconds S] [--socket SOCKET] [--load]\n", argv[0]);
      return 2;
    }
  }

  std::unique_ptr<kelo::HTTPServer> server;
  std::filesystem::path folder;
  if (socketPath.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = pattern;
    socketPath = (folder / "k.sock").string();
    // The status reply reads the desktop, as in the service.
    kelo::platform::VirtualDesktop::registerBackend();
    try {
      kelo::platform::Platform::selectFromEnvironment();
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "%s\n", failure.what());
      return 1;
    }
    try {
      server = std::make_unique<kelo::HTTPServer>(socketPath, kelo::Router::handle);
    } catch (const kelo::HTTPError& failure) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", socketPath.c_str(), failure.message.c_str());
      return 1;
    }
    server->start();
  }

  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string reply;
  int status = requestOnce(socketPath, request, &reply);
  std::printf("measured: GET %s over %s\n", path.c_str(), server ? "an in-process server" : socketPath.c_str());
  if (status != 200) {
    std::fprintf(stderr, "GET %s answered %d, not 200: nothing to measure\n", path.c_str(), status);
    return 1;
  }
  std::string anchorFolder = (std::filesystem::temp_directory_path() / "kelo-bench-anchor-XXXXXX").string();
  if (!::mkdtemp(anchorFolder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string anchorPath = anchorFolder + "/a.sock";
  std::unique_ptr<EpollServer> anchor;
  try {
    anchor = std::make_unique<EpollServer>(anchorPath, reply);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  constexpr int kRounds = 5;
  auto compare = [&](const std::string& label) {
    std::printf("-- %s\n", label.c_str());
    for (int clients : {1, 16}) {
      std::vector<double> ours, bare;
      long failures = 0;
      for (int round = 0; round < kRounds; ++round) {
        Result result = measure(socketPath, request, clients, seconds);
        ours.push_back(result.perSecond);
        failures += result.failures;
        bare.push_back(measure(anchorPath, request, clients, seconds).perSecond);
      }
      double a = median(ours), b = median(bare);
      std::printf("GET %s, %2d client%s: %10.0f requests/s (%ld not 200)  epoll server %10.0f/s  ratio %.2f\n",
                  path.c_str(), clients, clients == 1 ? " " : "s", a, failures, b, a / b);
    }
  };
  compare("as the machine is (" + kelo::loadAverage() + ")");
  if (load) {
    kelo::CPULoad hogs;
    compare("beside " + std::to_string(hogs.cores()) + " CPU hogs (" + kelo::loadAverage() + ")");
  }
  anchor.reset();
  {
    std::error_code ignored;
    std::filesystem::remove_all(anchorFolder, ignored);
  }
  std::fflush(stdout);

  server.reset();
  if (!folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return 0;
}
