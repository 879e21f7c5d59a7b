#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelo::testing {

// Three network namespaces joined by veth pairs, for tests that need a real router between
// this computer and the internet:
//
//   mac (eth0 10.9.0.2/24, default via 10.9.0.1)
//     ⇄ router (lan0 10.9.0.1/24; wan0 <public>.4/24, forwarding on)
//     ⇄ wan (eth0 <public>.1/24)
//
// With `peerLan`, a second home network hangs off the wan behind a router of its own, for tests
// where both ends sit behind a NAT; the wan routes between the two routers (one hop, as on the
// internet), and with `peerDelayMs` the link to the second router is a VDE wire that delays
// every frame that long each way (vde2):
//
//   peer (eth0 10.8.0.2/24, default via 10.8.0.1)
//     ⇄ peerRouter (lan0 10.8.0.1/24; wan0 <public>.5/32, default via <public>.1, forwarding on)
//     ⇄ wan (eth1, route to <public>.5; forwarding on, proxy ARP on eth0)
//
// The public /24 is a parameter, since each user needs a prefix its software takes as public.
// Every name carries the owner's pid and a sequence number, so tests can run side by side;
// leftovers of processes that are gone are removed first, and only the rig's own namespaces
// are deleted when it ends. Needs root and ip netns.
class NetnsRig {
 public:
  struct Result {
    int status = -1;
    std::string output;
  };

  // A daemon started in a namespace under coreutils' timeout, its output going to a file.
  class Process {
   public:
    Process(pid_t pid, std::string outputPath) : pid_(pid), outputPath_(std::move(outputPath)) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const;
    // Waits, at most `seconds`, until the output holds `text`.
    bool waitFor(const std::string& text, double seconds) const;
    // Sends `signal` and waits at most `seconds` for the exit; the exit status, or -1 when it
    // had to be killed.
    int stop(int signal, double seconds);
    bool running() const { return pid_ > 0; }

   private:
    pid_t pid_;
    std::string outputPath_;
  };

  // What a home router does with its network's traffic.
  enum class Nat {
    masquerade,   // port-preserving, and what comes unasked to the router itself is let in
    firewalled,   // the same, dropping what comes unasked
    fullyRandom,  // a random port for every flow
    exposed,      // everything from the internet to its one computer, ports kept: as good as public
  };

  struct Options {
    bool peerLan = false;
    int peerDelayMs = 0;  // each way, on the second router's link
  };

  // Why the rig cannot run here; empty when it can. With a delayed wire, also why not.
  static std::string unavailable(const Options& options);
  static std::string unavailable();

  explicit NetnsRig(std::string publicPrefix) : NetnsRig(std::move(publicPrefix), Options{}) {}
  NetnsRig(std::string publicPrefix, Options options);
  ~NetnsRig();
  NetnsRig(const NetnsRig&) = delete;
  NetnsRig& operator=(const NetnsRig&) = delete;

  const std::string& mac() const { return mac_; }
  const std::string& router() const { return router_; }
  const std::string& wan() const { return wan_; }
  std::string routerWanAddress() const { return publicPrefix_ + ".4"; }
  std::string wanAddress() const { return publicPrefix_ + ".1"; }
  // The second home network and its router; empty without `peerLan`.
  const std::string& peer() const { return peer_; }
  const std::string& peerRouter() const { return peerRouter_; }
  std::string peerRouterWanAddress() const { return publicPrefix_ + ".5"; }
  // A folder of the rig's own for configuration files; removed with the rig.
  const std::string& folder() const { return folder_; }
  // False when building the namespaces failed (the reason is in setupError()).
  bool ready() const { return setupError_.empty(); }
  const std::string& setupError() const { return setupError_; }

  // Runs a command in the namespace to its end, at most `limit` seconds.
  Result run(const std::string& ns, const std::vector<std::string>& argv, double limit = 10) const;
  std::unique_ptr<Process> spawn(const std::string& ns, const std::vector<std::string>& argv, double limit);

  // Loads the nftables rules of that kind of home router into the router (with `peer`, the
  // second router); its table is "kelo_nat".
  Result setNat(Nat nat, bool peer = false);

  // miniupnpd on the router: PCP, NAT-PMP and UPnP for the LAN, its mappings in an nftables
  // table of its own. Null, with `why` set, when it is not installed or does not start.
  std::unique_ptr<Process> startMiniupnpd(std::string& why);
  // That table as nft lists it: a mapping shows as "dnat ip to ADDRESS:PORT".
  std::string miniupnpdRules() const;

  // Runs a command in the current namespace (for ip itself), at most `limit` seconds.
  static Result host(const std::vector<std::string>& argv, double limit = 10);
  // Deletes namespaces of this naming whose owner process is gone.
  static void removeLeftovers();

 private:
  void build();
  std::vector<std::string> namespaces() const;

  std::string publicPrefix_;
  Options options_;
  std::string mac_, router_, wan_;
  std::string peer_, peerRouter_;
  std::string folder_;
  std::string setupError_;
  int spawned_ = 0;
};

}  // namespace kelo::testing
