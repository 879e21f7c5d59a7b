// kelo-relay: the relay server endpoints reach each other through when no direct path
// opens. It forwards whole packets between authenticated endpoint ids.
//
//   kelo-relay --listen IP:PORT [--cert FILE --key FILE] [--tokens FILE] [--discovery-port N]

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "RelayServer.h"

namespace {

const char kUsage[] =
    "usage: kelo-relay --listen IP:PORT [--cert FILE --key FILE] [--tokens FILE] [--discovery-port N]\n"
    "       kelo-relay --help | -h\n"
    "\n"
    "Serves the relay protocol (TLS 1.3, ALPN kelo-relay/1) on IP:PORT with the PEM certificate and\n"
    "key; without them it speaks plain TCP, on a loopback address only. --tokens names a file of\n"
    "admitted tokens, one a line (without it every endpoint is admitted). Port 0 picks a free port;\n"
    "the first line printed is \"relay listening on IP:PORT\". --discovery-port is the UDP port of\n"
    "address discovery (default 7842; when that one is taken discovery is off, when named the start\n"
    "fails; 0 picks a free port); the second line says where discovery answers.\n"
    "\n"
    "A client's repeat connection carries its TLS hello in the SYN, a round trip less, where the\n"
    "host allows TCP Fast Open for servers (sysctl net.ipv4.tcp_fastopen=3).\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// The host's net.ipv4.tcp_fastopen, or -1 when it cannot be read.
int fastOpenMode() {
  int mode = -1;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_fastopen", "r")) {
    if (std::fscanf(f, "%d", &mode) != 1) mode = -1;
    std::fclose(f);
  }
  return mode;
}

bool isLoopback(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ip == "::1";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    static const std::set<std::string> valued = {"--listen", "--cert", "--key", "--tokens", "--discovery-port"};
    if (!valued.count(a) || i + 1 >= argc || opts.count(a)) return usage();
    opts[a] = argv[++i];
  }
  if (!opts.count("--listen") || opts.count("--cert") != opts.count("--key")) return usage();
  kk_relay::ServerConfig config;
  std::string listen = opts["--listen"];
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  config.listenIp = listen.substr(0, colon);
  if (config.listenIp.size() > 2 && config.listenIp.front() == '[' && config.listenIp.back() == ']')
    config.listenIp = config.listenIp.substr(1, config.listenIp.size() - 2);
  try {
    unsigned long port = std::stoul(listen.substr(colon + 1));
    if (port > 65535) return usage();
    config.listenPort = uint16_t(port);
    if (opts.count("--discovery-port")) {
      unsigned long d = std::stoul(opts["--discovery-port"]);
      if (d > 65535) return usage();
      config.discoveryPort = uint16_t(d);
      config.discoveryRequired = true;
    }
  } catch (const std::exception&) {
    return usage();
  }
  if (opts.count("--cert")) {
    config.certFile = opts["--cert"];
    config.keyFile = opts["--key"];
  } else if (!isLoopback(config.listenIp)) {
    std::fputs("kelo-relay: plain TCP only on a loopback address; give --cert and --key\n", stderr);
    return 2;
  }
  if (opts.count("--tokens")) {
    std::ifstream in(opts["--tokens"]);
    if (!in) {
      std::fprintf(stderr, "kelo-relay: cannot read %s\n", opts["--tokens"].c_str());
      return 1;
    }
    std::set<std::string> tokens;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) tokens.insert(line);
    }
    config.tokens = std::move(tokens);
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    kk_relay::RelayServer server(config);
    uint16_t port = server.bind();
    bool v6 = config.listenIp.find(':') != std::string::npos;
    std::printf("relay listening on %s%s%s:%u\n", v6 ? "[" : "", config.listenIp.c_str(), v6 ? "]" : "", port);
    if (server.discovery_port())
      std::printf("relay discovery on udp %s%s%s:%u\n", v6 ? "[" : "", config.listenIp.c_str(), v6 ? "]" : "",
                  server.discovery_port());
    else
      std::printf("relay: %s; address discovery off\n", server.discovery_error().c_str());
    if (int mode = fastOpenMode(); mode >= 0 && !(mode & 2))
      std::printf("relay: TCP Fast Open is off on this host (net.ipv4.tcp_fastopen=%d; 3 saves clients a round trip)\n",
                  mode);
    std::fflush(stdout);
    server.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelo-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
