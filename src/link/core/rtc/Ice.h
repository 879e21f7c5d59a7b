#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/core/rtc/Candidate.h"
#include "link/core/rtc/Stun.h"

namespace kk_link::rtc {

enum class IceRole { controlling, controlled };
enum class IceState { checking, connected, disconnected, failed };

const char* ice_state_text(IceState state);

struct IceSettings {
  // A connectivity check is sent again up to this many times, its wait doubling from
  // first_rto up to max_rto.
  int max_retransmits = 40;
  double first_rto = 0.05;
  double max_rto = 0.25;
  // Pacing of new checks (RFC 8445 Ta).
  double pacing = 0.02;
  // Consent freshness (RFC 7675): a check on the selected pair this often; disconnected when
  // no response came for disconnected_after, failed at failed_after.
  double consent_interval = 1.0;
  double disconnected_after = 5.0;
  double failed_after = 30.0;
  // The controlled agent answered the offer, so its checks start before the peer can check:
  // during the first opening_seconds, a check toward an address the peer has not checked from
  // goes with this IP time to live (0: the system's), enough to open the agent's own router
  // and too little to reach the peer's, and the first checks of every pair go at once. A
  // router that tracks flows gives the peer's checks another port when one of ours reached it
  // first.
  int opening_hops = 0;
  double opening_seconds = 5.0;
};

// A full ICE agent (RFC 8445) for one UDP component, without trickle: all candidates are known
// when the remote description is set. Host and server-reflexive local candidates; remote host,
// server-reflexive and peer-reflexive ones (learned from checks, as a browser hides its host
// addresses behind names). Regular nomination by the controlling side; the controlled side
// takes the nominated pair, and sends on its best valid pair until one is nominated.
//
// Lower side: STUN datagrams in (handle_stun, after Stun::parse), transmits out with the local
// address to send from. Upper side: the selected pair and the state. Time: the caller's.
class Ice {
 public:
  struct Transmit {
    SocketAddr source;
    SocketAddr destination;
    Bytes data;
    int hops = 0;  // the IP time to live to send with; 0: the system's
  };

  Ice(IceRole role, IceSettings settings, double now);

  IceRole role() const { return role_; }
  // Before checks start: the offerer controls, the answerer is controlled.
  void set_role(IceRole role) { role_ = role; }
  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_pwd() const { return pwd_; }
  const std::vector<Candidate>& local_candidates() const { return local_; }
  // Throws RtcError for an address no peer can reach.
  void add_local_candidate(const Candidate& candidate);

  // The remote description's credentials and candidates; a new ufrag is an ICE restart by the
  // peer and starts the checks again (the selected pair stays in use until a new one wins).
  // Pairs the peer's checks already came in on with that ufrag (its new ports check with our
  // credentials before its description arrives) are checked first.
  void set_remote(const std::string& ufrag, const std::string& pwd, const std::vector<Candidate>& candidates,
                  double now);
  // Our own restart: new credentials; the next set_remote brings the peer's new ones. The old
  // ones are still answered, and named in our checks where the peer's checks name them, until
  // the peer is seen to use the new: a nominating check with them on the pair in use
  // (controlled), or our nomination under them answered (controlling).
  void restart();
  bool has_remote() const { return !remote_ufrag_.empty(); }

  // A request whose USERNAME starts with one of our ufrags, or a response to our transaction.
  bool accepts(const StunMessage& message) const;
  // Handles one STUN message `data` from `source` that arrived at local address `destination`.
  // Messages that fail their integrity check are dropped silently.
  void handle_stun(const StunMessage& message, ByteView data, const SocketAddr& source,
                   const SocketAddr& destination, double now);
  void handle_timeout(double now);
  std::optional<double> next_timeout() const;
  std::deque<Transmit> take_transmits() { return std::exchange(out_, {}); }

  IceState state() const { return state_; }
  // State changes since the last call, in order.
  std::deque<IceState> take_state_changes() { return std::exchange(changes_, {}); }
  // (local address, remote address) of the pair data goes on.
  std::optional<std::pair<SocketAddr, SocketAddr>> selected() const;
  // True for a remote address that passed a check or sent us one under our credentials (the
  // hub routes its datagrams here).
  bool knows(const SocketAddr& remote) const;
  std::optional<double> rtt() const { return rtt_; }

 private:
  enum class PairState { waiting, in_progress, succeeded, failed };
  struct Pair {
    SocketAddr local;
    SocketAddr remote;
    uint32_t local_priority = 0;
    uint32_t remote_priority = 0;
    PairState state = PairState::waiting;
    bool nominated = false;        // controlled: the peer said USE-CANDIDATE
    bool nominating = false;       // controlling: our USE-CANDIDATE check is out
    // The peer's checks came in on this pair under our credentials, with this ufrag of its own
    // (which may be newer than its description: then our check waits for that description).
    std::optional<std::string> heard;
    // The ufrag of ours those checks named. A peer that paired its new ports before our answer
    // came may keep our old one on them, and refuses checks that name another.
    std::string heard_as;
    uint64_t priority(bool controlling) const;
  };
  struct Transaction {
    size_t pair;
    bool nominate = false;
    bool consent = false;
    std::string local_ufrag;  // ours when it was sent
    int sent = 0;
    double first_sent = 0;
    double next = 0;
    double rto = 0;
    Bytes data;
  };

  void set_state(IceState state);
  // Our ufrag as the peer knows it on `p`: the one its checks there name while we still
  // answer it, else our current one.
  const std::string& ufrag_for(const Pair& p) const;
  // Waiting, and checkable with the peer's credentials we know (a pair only the peer's checks
  // under a newer ufrag of its told us about waits for its description).
  bool checkable(const Pair& p) const;
  // Whether the agent still opens its own router (IceSettings::opening_hops).
  bool opening(double now) const;
  // The time to live a check on `p` goes with now (IceSettings::opening_hops).
  int hops_for(const Pair& p, bool consent, double now) const;
  size_t pair_for(const SocketAddr& local, const SocketAddr& remote, uint32_t remote_priority);
  void send_check(size_t pair, bool nominate, bool consent, double now);
  void handle_request(const StunMessage& m, ByteView data, const SocketAddr& source, const SocketAddr& destination,
                      double now);
  void handle_response(const StunMessage& m, ByteView data, const SocketAddr& source, double now);
  void choose(double now);
  void start_checks(double now);
  uint32_t local_priority_for(const SocketAddr& base) const;

  IceRole role_;
  IceSettings settings_;
  uint64_t tie_breaker_;
  std::string ufrag_, pwd_;
  std::string old_ufrag_, old_pwd_;  // still answered until the peer uses the new ones
  std::string remote_ufrag_, remote_pwd_;
  std::vector<Candidate> local_;
  std::vector<Candidate> remote_;
  std::vector<Pair> pairs_;
  std::deque<size_t> triggered_;
  std::map<TransactionId, Transaction> transactions_;
  std::optional<size_t> selected_;
  // The selected path of before a restart, kept until the new checks pick one.
  std::optional<std::pair<SocketAddr, SocketAddr>> previous_;
  IceState state_ = IceState::checking;
  std::deque<IceState> changes_;
  std::deque<Transmit> out_;
  double started_ = 0;
  double next_check_ = 0;
  double next_consent_ = 0;
  double last_consent_ = 0;
  std::optional<double> rtt_;
};

}  // namespace kk_link::rtc
