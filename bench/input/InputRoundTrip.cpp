// POST /input round trips for a pointer move over the local Unix socket, one request per
// connection as the service serves them: latency percentiles from one client, and events
// posted per second from one and from four clients.
//
//   kelo_bench_input_round_trip [--count N]
//
// The benchmark runs its own server with the service's route table on the virtual desktop, in
// a temporary folder.
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/routes/Router.h"
#include "support/UnixHTTP.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

bool requestOnce(const std::string& socketPath, const std::string& body) {
  try {
    return kelo::unixHTTP(socketPath, "POST", "/input", body).status == 200;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string moveRequest(int i) {
  return R"({"type":"move","x":)" + std::to_string((i % 1000) / 1000.0) + R"(,"y":0.5})";
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  int count = 5000;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--count" && i + 1 < argc) {
      count = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--count N]\n", argv[0]);
      return 2;
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path folder = pattern;
  std::string socketPath = (folder / "k.sock").string();
  auto desktop = std::make_shared<kelo::platform::VirtualDesktop>();
  kelo::platform::Platform::setCurrent(desktop);
  std::unique_ptr<kelo::HTTPServer> server;
  try {
    server = std::make_unique<kelo::HTTPServer>(socketPath, kelo::Router::handle);
  } catch (const kelo::HTTPError& failure) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", socketPath.c_str(), failure.message.c_str());
    return 1;
  }
  server->start();

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  long failed = 0;
  for (int i = 0; i < count; ++i) {
    std::string request = moveRequest(i);
    auto start = SteadyClock::now();
    if (!requestOnce(socketPath, request)) ++failed;
    micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  std::printf("POST /input move, 1 client, %d requests: p50 %.0f us, p99 %.0f us, max %.0f us (%ld failed)\n", count,
              percentile(micros, 0.5), percentile(micros, 0.99), percentile(micros, 1.0), failed);

  for (int clients : {1, 4}) {
    desktop->virtualInput().clear();
    std::vector<std::thread> threads;
    auto start = SteadyClock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < count / clients; ++i) requestOnce(socketPath, moveRequest(i + c));
      });
    }
    for (auto& thread : threads) thread.join();
    double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::printf("events posted, %d client%s: %.0f per second\n", clients, clients == 1 ? " " : "s",
                static_cast<double>(desktop->virtualInput().records().size()) / elapsed);
  }
  std::fflush(stdout);

  server.reset();
  kelo::platform::Platform::setCurrent(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
