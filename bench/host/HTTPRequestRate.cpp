// Requests per second over the local Unix socket, one request per connection as the service
// serves them, with 1 and with 16 clients at once, beside a minimal thread-per-connection
// server that answers every request with the same bytes (alternating rounds, medians).
//
//   kelo_bench_http_requests [PATH] [--seconds S] [--socket SOCKET]
//
// PATH defaults to /status. Without --socket the benchmark runs its own server with the
// service's route table in a temporary folder; with it, it measures the service listening
// there. S is the length of each round.
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/routes/Router.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
        if (requestOnce(socketPath, request) == 0) {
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

// The anchor: accept, a new thread per connection, read the head, write `reply`, close.
class MinimalServer {
 public:
  MinimalServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 128) != 0)
      throw std::runtime_error("minimal server: cannot listen on " + path);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (stopped_) return;
          continue;
        }
        std::thread([this, client] {
          std::string head;
          char buffer[4096];
          ssize_t count;
          while (head.find("\r\n\r\n") == std::string::npos && (count = ::recv(client, buffer, sizeof buffer, 0)) > 0)
            head.append(buffer, static_cast<size_t>(count));
          ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
          ::close(client);
        }).detach();
      }
    });
  }
  ~MinimalServer() {
    stopped_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::string reply_;
  std::atomic<bool> stopped_{false};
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
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (argument == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (!argument.empty() && argument[0] == '/') {
      path = argument;
    } else {
      std::fprintf(stderr, "usage: %s [PATH] [--seconds S] [--socket SOCKET]\n", argv[0]);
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
  std::printf("measured: GET %s over %s, answered %d%s\n", path.c_str(), server ? "an in-process server" : socketPath.c_str(),
              status, status == 200 ? "" : " (not a 200: the figures are for that answer)");
  std::string anchorFolder = (std::filesystem::temp_directory_path() / "kelo-bench-anchor-XXXXXX").string();
  if (!::mkdtemp(anchorFolder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string anchorPath = anchorFolder + "/a.sock";
  std::unique_ptr<MinimalServer> anchor;
  try {
    anchor = std::make_unique<MinimalServer>(anchorPath, reply);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  constexpr int kRounds = 5;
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
    std::printf("GET %s, %2d client%s: %10.0f requests/s (%ld failed)  minimal thread-per-connection server %10.0f/s  ratio %.2f\n",
                path.c_str(), clients, clients == 1 ? " " : "s", a, failures, b, a / b);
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
