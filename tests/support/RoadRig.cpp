#include "RoadRig.h"

#include "TestCertificates.h"
#include "UnixHTTP.h"
#include "base/text/Json.h"

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo::testing {
namespace {

const std::string publicPrefix = "203.0.113";
// Nothing else binds in the service's namespace.
const std::string linkPort = "47830";
const char* const systemTrust = "/etc/ssl/certs/ca-certificates.crt";
const char* const scene = R"({"motion": {}})";

std::string desk(const std::string& dir) { return dir + "/src/main/kelo-desk"; }
std::string client(const std::string& dir) { return dir + "/tools/kelo-link-client/kelo-link-client"; }
std::string relay(const std::string& dir) { return dir + "/tools/kelo-relay/kelo-relay"; }

}  // namespace

std::string RoadRig::unavailable(const Options& options) {
  if (auto why = NetnsRig::unavailable({true, options.delayMs}); !why.empty()) return why;
  for (const char* tool : {"nft", "unshare", "mount", "openssl", "ffprobe"})
    if (NetnsRig::host({"sh", "-c", std::string("command -v ") + tool}).status != 0)
      return std::string("the road needs ") + tool + ", which is not installed";
  if (!std::filesystem::exists(systemTrust)) return std::string("no system trust file at ") + systemTrust;
  for (const auto& binary : {desk(options.binaryDir), client(options.binaryDir), relay(options.binaryDir)})
    if (!std::filesystem::exists(binary)) return binary + " is not built";
  return "";
}

RoadRig::RoadRig(Options options) : options_(std::move(options)) {
  rig_ = std::make_unique<NetnsRig>(publicPrefix, NetnsRig::Options{true, options_.delayMs});
  client_ = client(options_.binaryDir);
  relayUrl_ = "https://" + rig_->wanAddress() + ":8443/";
  if (!rig_->ready()) {
    setupError_ = rig_->setupError();
    return;
  }
  build();
}

RoadRig::~RoadRig() {
  if (service_) service_->stop(SIGTERM, 5);
  if (relay_) relay_->stop(SIGTERM, 3);
}

std::string RoadRig::file(const std::string& name, const std::string& text) const {
  std::string path = rig_->folder() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void RoadRig::build() {
  for (auto [nat, peer] : {std::pair{options_.serviceRouter, false}, std::pair{options_.phoneRouter, true}}) {
    auto r = rig_->setNat(nat, peer);
    if (r.status != 0) {
      setupError_ = "nft: " + r.output;
      return;
    }
  }
  const std::string dir = rig_->folder();
  std::filesystem::create_directories(dir + "/certificates");
  auto certificates = TestCertificates::make(dir + "/certificates", "IP:" + rig_->wanAddress());
  if (!certificates) {
    setupError_ = "openssl could not make the test CA";
    return;
  }
  ca_ = certificates->ca;
  // As a relay's host is set up: a phone's repeat connection may carry its TLS hello in the SYN.
  if (auto r = rig_->run(rig_->wan(), {"sysctl", "-qw", "net.ipv4.tcp_fastopen=3"}); r.status != 0) {
    setupError_ = "sysctl net.ipv4.tcp_fastopen: " + r.output;
    return;
  }
  relay_ = rig_->spawn(rig_->wan(),
                       {relay(options_.binaryDir), "--listen", rig_->wanAddress() + ":8443", "--cert", certificates->cert,
                        "--key", certificates->key, "--discovery-port", "7842"},
                       600);
  if (!relay_->waitFor("relay discovery on udp", 10)) {
    setupError_ = "kelo-relay did not start: " + relay_->output();
    return;
  }

  const std::string home = dir + "/home";
  std::filesystem::create_directories(home + "/run");
  socket_ = home + "/screen.sock";
  // The shells the service opens start in the user's own home, with this machine's login
  // profile: an empty home in its place keeps their start-up the system's alone. Both bind
  // mounts stay in the service's own mount namespace.
  const passwd* user = ::getpwuid(::getuid());
  const std::string userHome = user && user->pw_dir && *user->pw_dir ? user->pw_dir : "/root";
  std::filesystem::create_directories(dir + "/user-home");
  service_ = rig_->spawn(
      rig_->mac(),
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       std::string("mount --bind \"$0\" ") + systemTrust + " && mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
       ca_, dir + "/user-home", userHome, "env", "HOME=" + home,
       "KELO_HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run", "KELO_PLATFORM=virtual",
       "KELO_VIRTUAL_SCENE=" + file("scene.json", scene), "KELO_AUDIO_BACKEND=virtual", "KELO_LINK_PORT=" + linkPort,
       "KELO_LINK_RELAYS=" + relayUrl_, "KELO_LINK_STUN=off", "KELO_LINK_RTC_PORT=off", "KELO_PORTMAP=off",
       "KELO_SIGNAL_URL=off", desk(options_.binaryDir), "--socket", socket_, "--remote"},
      600);
  if (!service_->waitFor("listening on " + socket_, 15)) {
    setupError_ = "kelo-desk did not start: " + service_->output();
    return;
  }
  // The listener runs once something needs it: here the pairing code.
  auto opened = unixHTTP(socket_, "POST", "/remote/pairing");
  if (opened.status != 200) {
    setupError_ = "POST /remote/pairing: " + std::to_string(opened.status) + " " + opened.body;
    return;
  }
  if (!service_->waitFor("link: relay " + relayUrl_ + " connected", 15)) {
    setupError_ = "the service did not reach its relay: " + service_->output();
    return;
  }
  Json remote = parseJson(unixHTTP(socket_, "GET", "/remote").body);
  Json status = parseJson(unixHTTP(socket_, "GET", "/status").body);
  if (!remote["pairing"]["url"].is_string() || !status["link"]["id"].is_string()) {
    setupError_ = "no pairing link: " + remote.dump() + " " + status.dump();
    return;
  }
  pairingLink_ = remote["pairing"]["url"].get<std::string>();
  linkId_ = status["link"]["id"].get<std::string>();
}

std::vector<std::string> RoadRig::phone(const std::string& command, const std::vector<std::string>& more,
                                        const std::string& direct) const {
  std::vector<std::string> argv = {client_, command, "--key", rig_->folder() + "/phone.key", "--device",
                                   "road-phone-01", "Road Phone", "--connect-ms", "10000"};
  if (direct.empty()) {
    argv.insert(argv.end(), {"--relay", relayUrl_, "--relay-ca", ca_});
  } else {
    argv.insert(argv.end(), {"--addr", direct});
  }
  if (token_.empty()) {
    argv.insert(argv.end(), {"--link", pairingLink_});
  } else {
    argv.insert(argv.end(), {"--id", linkId_, "--credential", "bearer " + token_});
  }
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

std::string RoadRig::pair(std::string& why) {
  auto r = runPhone(phone("hello"), 30);
  const std::string label = "\"token\":\"";
  size_t at = r.output.find(label);
  if (r.status != 0 || at == std::string::npos) {
    why = r.output;
    return "";
  }
  token_ = r.output.substr(at + label.size(), r.output.find('"', at + label.size()) - at - label.size());
  return token_;
}

NetnsRig::Result RoadRig::runPhone(const std::vector<std::string>& argv, double limit, const std::string& input) {
  if (input.empty()) return rig_->run(rig_->peer(), argv, limit);
  std::vector<std::string> fed = {"sh", "-c", "exec \"$@\" < \"$0\"", input};
  fed.insert(fed.end(), argv.begin(), argv.end());
  return rig_->run(rig_->peer(), fed, limit);
}

std::unique_ptr<NetnsRig::Process> RoadRig::spawnPhone(const std::vector<std::string>& argv, double limit) {
  return rig_->spawn(rig_->peer(), argv, limit);
}

pid_t RoadRig::phonePid() const {
  auto pids = NetnsRig::host({"ip", "netns", "pids", rig_->peer()});
  std::istringstream each(pids.output);
  pid_t pid = 0;
  each >> pid;
  return pid;
}

std::string RoadRig::forwardListener(bool forward) {
  if (!forward) {
    rig_->run(rig_->router(), {"nft", "delete", "table", "ip", "kelo_road_forward"});
    return "";
  }
  auto r = rig_->run(rig_->router(),
                     {"nft", "-f",
                      file("forward.nft", "table ip kelo_road_forward {\n"
                                          "  chain pre { type nat hook prerouting priority -110; iifname \"wan0\" udp dport " +
                                              linkPort + " dnat to 10.9.0.2; }\n"
                                          "}\n")});
  return r.status == 0 ? rig_->routerWanAddress() + ":" + linkPort : "";
}

NetnsRig::Result RoadRig::dropUdpBetweenRouters(bool drop) {
  if (!drop) return rig_->run(rig_->wan(), {"nft", "delete", "table", "ip", "kelo_road_drop"});
  return rig_->run(rig_->wan(),
                   {"nft", "-f",
                    file("drop.nft", "table ip kelo_road_drop {\n"
                                     "  chain forward { type filter hook forward priority 0; meta l4proto udp drop; }\n"
                                     "}\n")});
}

}  // namespace kelo::testing
