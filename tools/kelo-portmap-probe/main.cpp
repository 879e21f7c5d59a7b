// kelo-portmap-probe: one port mapper against the real network, for trying routers from outside.
//
//   kelo-portmap-probe --port N [--methods pcp,natpmp,upnp] [--lifetime S] [--bind]
//
// Prints every log line and every state as one JSON object per line; SIGTERM or SIGINT
// releases the mapping and exits 0.

#include "base/text/Json.h"
#include "base/Log.h"
#include "server/host/http/RequestTarget.h"
#include "server/portmap/PortMapper.h"
#include "server/portmap/SystemPortMapNetwork.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kelo;

namespace {

const char* const usageText =
    "usage: kelo-portmap-probe --port N [--methods pcp,natpmp,upnp] [--lifetime S] [--bind]\n"
    "  --port N       the UDP port to map (1-65535)\n"
    "  --methods M    the methods to try, in order, comma-separated (default pcp,natpmp,upnp)\n"
    "  --lifetime S   the lease to ask for, in seconds (default 3600)\n"
    "  --bind         hold the port and print the datagrams it receives\n"
    "Prints log lines and states as JSON lines; SIGTERM releases the mapping and exits 0.\n";

int usage(FILE* out, int status) {
  std::fputs(usageText, out);
  return status;
}

std::mutex outputMutex;

void say(const Json& value) {
  std::lock_guard lock(outputMutex);
  std::printf("%s\n", value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

Json stateJson(const PortMapper::State& state) {
  Json out = {{"state", std::string(PortMapper::statusWord(state))}};
  if (const auto* mapped = std::get_if<PortMapper::Mapped>(&state)) {
    out["address"] = mapped->mapping.externalAddress;
    out["port"] = mapped->mapping.externalPort;
    out["method"] = std::string(PortMapper::methodText(mapped->mapping.method));
    out["lifetime"] = mapped->mapping.lifetime;
  } else if (const auto* unreachable = std::get_if<PortMapper::Unreachable>(&state)) {
    out["address"] = unreachable->externalAddress;
    out["reason"] = unreachable->reason;
    out["method"] = std::string(PortMapper::methodText(unreachable->method));
  } else if (const auto* failed = std::get_if<PortMapper::Failed>(&state)) {
    out["error"] = failed->error;
    if (failed->method) out["method"] = std::string(PortMapper::methodText(*failed->method));
  }
  return out;
}

std::optional<unsigned long> number(const std::string& text, unsigned long max) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long value = std::stoul(text);
  if (value > max) return std::nullopt;
  return value;
}

void printDatagrams(int fd) {
  char buffer[2048];
  while (true) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    say({{"datagram", repairUTF8(std::string_view(buffer, static_cast<size_t>(n)))},
         {"from", SystemPortMapNetwork::string(from.sin_addr) + ":" + std::to_string(ntohs(from.sin_port))}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<uint16_t> port;
  std::vector<PortMapper::Method> methods = {PortMapper::Method::pcp, PortMapper::Method::natpmp,
                                             PortMapper::Method::upnp};
  uint32_t lifetime = 3600;
  bool bind = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return usage(stdout, 0);
    if (a == "--bind") {
      bind = true;
      continue;
    }
    if (i + 1 >= argc) return usage(stderr, 2);
    std::string value = argv[++i];
    if (a == "--port") {
      auto n = number(value, 65535);
      if (!n || *n == 0) return usage(stderr, 2);
      port = static_cast<uint16_t>(*n);
    } else if (a == "--lifetime") {
      auto n = number(value, 0xFFFFFFFFul);
      if (!n) return usage(stderr, 2);
      lifetime = static_cast<uint32_t>(*n);
    } else if (a == "--methods") {
      methods.clear();
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        auto method = PortMapper::methodFromText(value.substr(start, comma == std::string::npos ? comma : comma - start));
        if (!method) return usage(stderr, 2);
        methods.push_back(*method);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      return usage(stderr, 2);
    }
  }
  if (!port) return usage(stderr, 2);

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Log::setName("kelo-portmap-probe");
  Log::setSink([](std::string_view line) { say({{"log", std::string(line)}}); });

  int held = -1;
  if (bind) {
    held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    if (held < 0 || ::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "kelo-portmap-probe: cannot bind UDP port %u\n", *port);
      return 1;
    }
    std::thread(printDatagrams, held).detach();
  }

  auto mapper = std::make_shared<PortMapper>(*port, PortMap::Proto::udp, std::nullopt, "Kelo Desk probe", "probe",
                                             lifetime, methods, std::make_shared<SystemPortMapNetwork>());
  mapper->onChange([](const PortMapper::State& state) { say(stateJson(state)); });
  mapper->start();

  int signal = 0;
  sigwait(&stopSignals, &signal);
  mapper->stopAndWait(2);
  say({{"exit", 0}});
  std::fflush(stdout);
  // The mapper's queue may still be waiting on the router; the process ends regardless.
  _exit(0);
}
