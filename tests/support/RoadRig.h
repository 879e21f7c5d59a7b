#pragma once

#include "NetnsRig.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelo::testing {

// The road a phone takes to a computer at home, in the namespaces of a NetnsRig:
//
//   kelo-desk --remote (10.9.0.2) ⇄ home router ⇄ wan: kelo-relay, TLS, 203.0.113.1:8443
//     ⇄ the phone's router ⇄ kelo-link-client (10.8.0.2)
//
// The service runs on the virtual desktop with moving pictures, its listener open for pairing
// and at the relay. The relay's certificate comes from a throwaway CA, which the service trusts
// as it trusts any relay's: through the system's trust file, here the CA bound over that file
// in the service's own mount namespace. The phone's commands run in its namespace, given the
// CA by --relay-ca.
class RoadRig {
 public:
  struct Options {
    std::string binaryDir;  // the build tree holding kelo-desk, kelo-link-client and kelo-relay
    NetnsRig::Nat serviceRouter = NetnsRig::Nat::masquerade;
    NetnsRig::Nat phoneRouter = NetnsRig::Nat::masquerade;
    int delayMs = 0;  // each way, between the two routers
  };

  // Why the road cannot be built here; empty when it can.
  static std::string unavailable(const Options& options);

  explicit RoadRig(Options options);
  ~RoadRig();
  RoadRig(const RoadRig&) = delete;
  RoadRig& operator=(const RoadRig&) = delete;

  // False when the road could not be built (the reason in setupError()).
  bool ready() const { return setupError_.empty(); }
  const std::string& setupError() const { return setupError_; }

  NetnsRig& rig() { return *rig_; }
  NetnsRig::Process& service() { return *service_; }
  const std::string& relayUrl() const { return relayUrl_; }
  // The "kelodesk://pair" link the service shows, and the listener's endpoint id.
  const std::string& pairingLink() const { return pairingLink_; }
  const std::string& linkId() const { return linkId_; }
  const std::string& folder() const { return rig_->folder(); }
  // Writes a file in the rig's folder; its path.
  std::string file(const std::string& name, const std::string& text) const;

  // kelo-link-client COMMAND through the relay as the one paired phone (its key, its device),
  // then `more`; with `direct` (IP:PORT), dialling that address instead of the relay. Before
  // pair() it carries the pairing link; after it, the id and the token.
  std::vector<std::string> phone(const std::string& command, const std::vector<std::string>& more = {},
                                 const std::string& direct = "") const;
  // Pairs the phone from the link alone: the token, or empty with the client's output in `why`.
  std::string pair(std::string& why);
  // Runs a phone command to its end in the phone's namespace; `input`, when given, is the file
  // for its standard input.
  NetnsRig::Result runPhone(const std::vector<std::string>& argv, double limit, const std::string& input = "");
  std::unique_ptr<NetnsRig::Process> spawnPhone(const std::vector<std::string>& argv, double limit);
  // The one process in the phone's namespace (a phone command spawned there); 0 when none.
  pid_t phonePid() const;

  // A port forward on the home router to the service's listener, or none: its public address.
  std::string forwardListener(bool forward);

  // Drops every UDP packet the wan forwards between the two routers (the relay's own traffic
  // is TCP and to the wan itself), or lets it through again.
  NetnsRig::Result dropUdpBetweenRouters(bool drop);

 private:
  void build();

  Options options_;
  std::unique_ptr<NetnsRig> rig_;
  std::unique_ptr<NetnsRig::Process> relay_, service_;
  std::string client_, ca_, socket_, relayUrl_, pairingLink_, linkId_, token_;
  std::string setupError_;
};

}  // namespace kelo::testing
