#pragma once

#include <functional>
#include <map>
#include <random>
#include <vector>

#include "link/core/rtc/Connection.h"
#include "link/core/rtc/RtcTime.h"

namespace kk_link::rtc::test {

// Two connections on a simulated UDP network driven by the test's time line: each datagram
// takes `delay` seconds, and may be lost, delayed further (reordered) or duplicated.
struct SimNet {
  struct Flight {
    double at;
    int to;
    Connection::Transmit t;
  };
  RtcTime time;
  std::vector<Connection*> peers;
  std::vector<SocketAddr> addrs;
  std::vector<Flight> flights;
  std::mt19937 random{7};
  double delay = 0.005;
  double loss = 0, reorder = 0, duplicate = 0;
  bool path_up = true;
  // Drops the datagrams it returns true for.
  std::function<bool(const Connection::Transmit&)> drop;
  std::vector<std::vector<RtcEvent>> events;

  int add(Connection& c, const char* ip, uint16_t port) {
    peers.push_back(&c);
    addrs.emplace_back(asio::ip::make_address(ip), port);
    events.emplace_back();
    c.add_local_candidate(Candidate::local(CandidateType::host, addrs.back()));
    return int(peers.size()) - 1;
  }
  double chance() { return std::uniform_real_distribution<double>(0, 1)(random); }
  void collect() {
    for (size_t i = 0; i < peers.size(); ++i) {
      for (auto& t : peers[i]->take_transmits()) {
        int to = -1;
        for (size_t j = 0; j < addrs.size(); ++j)
          if (addrs[j] == t.destination) to = int(j);
        if (to < 0 || !path_up || chance() < loss || (drop && drop(t))) continue;
        double at = time.now() + delay + (chance() < reorder ? 0.02 * chance() : 0);
        if (chance() < duplicate) flights.push_back({at + 0.001, to, t});
        flights.push_back({at, to, std::move(t)});
      }
      for (auto& e : peers[i]->take_events()) events[i].push_back(std::move(e));
    }
  }
  // Runs the network for `seconds` in steps of 1 ms.
  void run(double seconds) {
    double end = time.now() + seconds;
    while (time.now() < end) {
      collect();
      std::vector<Flight> due;
      for (auto it = flights.begin(); it != flights.end();) {
        if (it->at <= time.now()) {
          due.push_back(std::move(*it));
          it = flights.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& f : due) {
        Connection::Input in{f.t.source, f.t.destination, f.t.data};
        peers[f.to]->handle_input(in, time.now());
      }
      for (auto* p : peers) {
        auto next = p->next_timeout();
        if (next && *next <= time.now()) p->handle_timeout(time.now());
      }
      collect();
      time.advance(0.001);
    }
  }
  void run_until(const std::function<bool()>& done, double limit) {
    for (double spent = 0; spent < limit && !done(); spent += 0.01) run(0.01);
  }
  template <class E>
  std::vector<E> all(int peer) const {
    std::vector<E> out;
    for (auto& e : events[peer])
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
};

}  // namespace kk_link::rtc::test
