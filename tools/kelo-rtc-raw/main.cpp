// kelo-rtc-raw: the WebRTC data-channel stack alone on one UDP socket, for interoperability
// tests and benchmarks. No signing and no link records: SDP in, SDP out, every channel message
// echoed back.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/Clock.h"
#include "link/core/rtc/Connection.h"

using namespace kk_link::rtc;

namespace {

int usage(FILE* out, int code) {
  std::fprintf(out,
               "usage: kelo-rtc-raw answer [--peers N] [--bind IP] [--port N] [--stun HOST:PORT]\n"
               "       kelo-rtc-raw offer [--bind IP] [--port N] [--stun HOST:PORT]\n"
               "       kelo-rtc-raw --help | -h\n"
               "  answer  reads an offer SDP on stdin (ended by an empty line or end of input), prints the\n"
               "          answer followed by an empty line, then echoes every channel message; a later\n"
               "          offer on stdin (an ICE restart) gets its answer the same way\n"
               "  offer   prints an offer followed by an empty line, reads the answer on stdin, then echoes\n"
               "  --bind IP         local address (default 127.0.0.1; 0.0.0.0 offers every IPv4 interface)\n"
               "  --port N          local UDP port (default 0: any)\n"
               "  --stun HOST:PORT  learn a server-reflexive candidate from this STUN server first\n"
               "  --peers N         answer: the first N offers each start a connection on the one socket\n"
               "                    (default 1); a later offer restarts the newest\n"
               "Both sides open the pre-negotiated channels \"control\" (id 0, reliable, ordered) and\n"
               "\"dgram\" (id 1, unordered, no retransmissions); in-band channels are accepted.\n"
               "Events go to standard error: \"ice STATE\", \"open ID LABEL\", \"closed ID\", \"failed REASON\".\n");
  return code;
}

sockaddr_storage to_sockaddr(const SocketAddr& a, socklen_t& len) {
  sockaddr_storage ss{};
  if (a.address().is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port());
    auto b = a.address().to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port());
    auto b = a.address().to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    return SocketAddr(asio::ip::address_v4(b), ntohs(s->sin_port));
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &s->sin6_addr, 16);
  auto v6 = asio::ip::address_v6(b);
  if (v6.is_v4_mapped()) return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), ntohs(s->sin6_port));
  return SocketAddr(v6, ntohs(s->sin6_port));
}

double now() { return kelo::Clock::real().now(); }

// Reads one SDP: lines up to an empty one or the end of input. False at the end of input with
// nothing read.
bool read_sdp(std::string& out) {
  out.clear();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (out.empty()) continue;
      return true;
    }
    out += line + "\r\n";
  }
  return !out.empty();
}

void print_sdp(const std::string& sdp) {
  std::fwrite(sdp.data(), 1, sdp.size(), stdout);
  std::fputs("\r\n", stdout);
  std::fflush(stdout);
}

const ChannelConfig kControl{"control", "", true, std::nullopt, 0};
const ChannelConfig kDgram{"dgram", "", false, 0, 1};

struct Tool {
  int fd = -1;
  SocketAddr local;
  // Every connection of the socket, in start order, and the routing copy of the link's hub:
  // a source address that a connection took goes straight to it.
  std::vector<std::unique_ptr<Connection>> conns;
  std::map<SocketAddr, Connection*> routes;
  std::vector<Candidate> candidates;
  std::vector<SocketAddr> host_addrs;
  size_t peers = 1;
  bool stdin_open = true;

  explicit Tool(const SocketAddr& bind_to) {
    fd = socket(bind_to.address().is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len;
    auto ss = to_sockaddr(bind_to, len);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0)
      throw std::runtime_error("bind " + addr_text(bind_to) + ": " + std::strerror(errno));
    sockaddr_storage got{};
    len = sizeof got;
    getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
    local = from_sockaddr(got);
  }

  void add_candidates(const SocketAddr& bind_to) {
    if (!bind_to.address().is_unspecified()) {
      candidates.push_back(Candidate::local(CandidateType::host, local));
      return;
    }
    ifaddrs* list = nullptr;
    getifaddrs(&list);
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || i->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, i->ifa_addr, sizeof(sockaddr_in));
      SocketAddr c(from_sockaddr(ss).address(), local.port());
      try {
        candidates.push_back(Candidate::local(CandidateType::host, c));
        host_addrs.push_back(c);
      } catch (const RtcError&) {
      }
    }
    freeifaddrs(list);
  }

  // One Binding request to the server; the mapped address becomes a server-reflexive candidate.
  void stun(const std::string& server) {
    size_t colon = server.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--stun wants HOST:PORT");
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = local.address().is_v4() ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(server.substr(0, colon).c_str(), server.substr(colon + 1).c_str(), &hints, &res) || !res)
      throw std::runtime_error("stun " + server + ": no address");
    StunMessage m;
    for (auto& b : m.transaction) b = uint8_t(std::rand());
    Bytes req = Stun::encode(m, std::nullopt, false);
    for (int attempt = 0; attempt < 4; ++attempt) {
      sendto(fd, req.data(), req.size(), 0, res->ai_addr, res->ai_addrlen);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      uint8_t buf[2048];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      try {
        auto r = Stun::parse(ByteView(buf, size_t(n)));
        if (r.transaction != m.transaction || r.cls != StunClass::success) continue;
        if (auto mapped = r.mapped()) {
          std::fprintf(stderr, "srflx %s\n", addr_text(*mapped).c_str());
          try {
            candidates.push_back(Candidate::local(CandidateType::srflx, *mapped, local));
          } catch (const RtcError&) {
          }
          freeaddrinfo(res);
          return;
        }
      } catch (const RtcError&) {
      }
    }
    freeaddrinfo(res);
    throw std::runtime_error("stun " + server + ": no answer");
  }

  Connection& add_connection() {
    conns.push_back(std::make_unique<Connection>(RtcSettings{}, now()));
    Connection& c = *conns.back();
    for (auto& cand : candidates) {
      try {
        c.add_local_candidate(cand);
      } catch (const RtcError&) {
      }
    }
    return c;
  }

  std::string answer(const std::string& offer) {
    // The first `peers` offers start connections; a later one restarts the newest.
    if (conns.size() < peers) {
      Connection& c = add_connection();
      std::string sdp = c.accept_offer(offer, now());
      c.add_channel(kControl);
      c.add_channel(kDgram);
      return sdp;
    }
    return conns.back()->accept_offer(offer, now());
  }

  void send_transmits(Connection& c) {
    for (auto& t : c.take_transmits()) {
      socklen_t len;
      auto ss = to_sockaddr(t.destination, len);
      sendto(fd, t.data.data(), t.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
    }
  }

  // Events first: an echo written while handling them leaves in the same turn.
  void flush() {
    for (auto& c : conns) {
      handle_events(*c);
      send_transmits(*c);
    }
  }

  void handle_events(Connection& c) {
    for (auto& e : c.take_events()) {
      using namespace rtc_event;
      if (auto* s = std::get_if<IceStateChanged>(&e)) std::fprintf(stderr, "ice %s\n", ice_state_text(s->state));
      else if (auto* o = std::get_if<ChannelOpen>(&e)) std::fprintf(stderr, "open %u %s\n", o->id, o->label.c_str());
      else if (auto* cl = std::get_if<ChannelClosed>(&e)) std::fprintf(stderr, "closed %u\n", cl->id);
      else if (auto* f = std::get_if<Failed>(&e)) std::fprintf(stderr, "failed %s\n", f->reason.c_str());
      else if (std::get_if<Closed>(&e)) std::fprintf(stderr, "closed\n");
      else if (auto* d = std::get_if<ChannelData>(&e)) {
        // An echo the stack cannot take now is dropped on "dgram" and retried on others for
        // 10 s, then dropped with a word (the peer would wait for it for ever).
        for (int tries = 0;; ++tries) {
          auto r = c.write(d->id, d->data, d->binary);
          if (r.status != Connection::WriteStatus::not_ready || d->id == 1) break;
          if (tries == 1000) {
            std::fprintf(stderr, "echo dropped on %u: the stack took none for 10 s\n", d->id);
            break;
          }
          send_transmits(c);
          pump_socket(10);
        }
      }
    }
  }

  void timeouts() {
    for (auto& c : conns)
      if (auto next = c->next_timeout(); next && *next <= now()) c->handle_timeout(now());
  }

  void pump_socket(int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) receive();
    timeouts();
  }

  // A wildcard socket does not say which of its addresses a datagram reached; loopback
  // traffic reached the loopback address, other traffic the first other one.
  SocketAddr destination_for(const SocketAddr& source) const {
    if (!local.address().is_unspecified()) return local;
    for (auto& c : host_addrs)
      if (c.address().is_loopback() == source.address().is_loopback() && c.address().is_v4() == source.address().is_v4())
        return c;
    return local;
  }

  void dispatch(const Connection::Input& in) {
    auto route = routes.find(in.source);
    if (route != routes.end() && route->second->accepts(in)) return route->second->handle_input(in, now());
    for (auto& c : conns) {
      if (c->accepts(in)) {
        routes[in.source] = c.get();
        return c->handle_input(in, now());
      }
    }
    // Taken by no connection: dropped.
  }

  void receive() {
    uint8_t buf[65536];
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      SocketAddr source = from_sockaddr(from);
      dispatch({source, destination_for(source), ByteView(buf, size_t(n))});
    }
  }

  bool all_closed() const {
    for (auto& c : conns)
      if (!c->closed()) return false;
    return !conns.empty();
  }

  int run(bool answering) {
    for (;;) {
      flush();
      if (all_closed()) return 0;
      double wait = 1.0;
      for (auto& c : conns)
        if (auto next = c->next_timeout()) wait = std::min(wait, std::max(0.0, *next - now()));
      pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
      int count = stdin_open && answering ? 2 : 1;
      int r = poll(p, nfds_t(count), int(wait * 1000) + (wait > 0 ? 1 : 0));
      if (r > 0 && (p[0].revents & POLLIN)) receive();
      if (r > 0 && count == 2 && (p[1].revents & (POLLIN | POLLHUP))) {
        std::string offer;
        if (!read_sdp(offer)) {
          stdin_open = false;
        } else {
          try {
            print_sdp(answer(offer));
          } catch (const RtcError& e) {
            std::fprintf(stderr, "offer: %s\n", e.what());
          }
        }
      }
      timeouts();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr, 2);
  std::string mode = argv[1];
  if (mode == "--help" || mode == "-h") return usage(stdout, 0);
  if (mode != "answer" && mode != "offer") return usage(stderr, 2);
  std::string bind_ip = "127.0.0.1", stun;
  int port = 0;
  size_t peers = 1;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return usage(stdout, 0);
    if (i + 1 >= argc) return usage(stderr, 2);
    if (a == "--bind") bind_ip = argv[++i];
    else if (a == "--port") {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (!end || *end || v < 0 || v > 65535) return usage(stderr, 2);
      port = int(v);
    } else if (a == "--stun") stun = argv[++i];
    else if (a == "--peers" && mode == "answer") {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (!end || *end || v < 1 || v > 64) return usage(stderr, 2);
      peers = size_t(v);
    }
    else return usage(stderr, 2);
  }
  asio::error_code ec;
  auto ip = asio::ip::make_address(bind_ip, ec);
  if (ec) return usage(stderr, 2);
  // A test or benchmark that starts the tool and dies leaves no echo server behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  try {
    std::ios::sync_with_stdio(false);
    SocketAddr bind_to(ip, uint16_t(port));
    Tool tool(bind_to);
    tool.add_candidates(bind_to);
    if (!stun.empty()) tool.stun(stun);
    if (mode == "answer") {
      std::string offer;
      if (!read_sdp(offer)) {
        std::fprintf(stderr, "offer: nothing on standard input\n");
        return 1;
      }
      tool.peers = peers;
      print_sdp(tool.answer(offer));
      return tool.run(true);
    }
    Connection& conn = tool.add_connection();
    conn.add_channel(kControl);
    conn.add_channel(kDgram);
    print_sdp(conn.create_offer(now()));
    std::string answer;
    if (!read_sdp(answer)) {
      std::fprintf(stderr, "answer: nothing on standard input\n");
      return 1;
    }
    conn.apply_answer(answer, now());
    tool.stdin_open = false;
    return tool.run(false);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return usage(stderr, 2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
