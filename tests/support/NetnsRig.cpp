#include "NetnsRig.h"
#include "TimeScale.h"

#include <atomic>
#include <optional>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelo::testing {
namespace {

const char* const miniupnpdTable = R"(table inet miniupnpd {
  chain miniupnpd {
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
}
)";

const char* const miniupnpdConfig = R"(ext_ifname=wan0
listening_ip=lan0
http_port=5000
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 10.9.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

const std::string namePrefix = "kelo-rig-";
std::atomic<int> sequence{0};

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string limitText(double limit) {
  std::ostringstream out;
  out << limit;
  return out.str();
}

// Forks and execs argv with stdout and stderr on `outputFd`, in its own process group.
pid_t launch(const std::vector<std::string>& argv, int outputFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(outputFd, 1);
    ::dup2(outputFd, 2);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the child at most until `deadline`; its status, or nothing.
std::optional<int> reap(pid_t pid, double deadline) {
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (seconds() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

NetnsRig::Result runBounded(const std::vector<std::string>& argv, double limit) {
  limit = kelo::testing::scaledSeconds(limit);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> bounded = {"timeout", "-k", "1", limitText(limit)};
  bounded.insert(bounded.end(), argv.begin(), argv.end());
  pid_t pid = launch(bounded, pipeFds[1]);
  ::close(pipeFds[1]);
  NetnsRig::Result result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  result.status = reap(pid, seconds() + limit + 5).value_or(-1);
  return result;
}

}  // namespace

NetnsRig::Process::~Process() {
  if (pid_ > 0) stop(SIGKILL, 5);
}

std::string NetnsRig::Process::output() const {
  std::ifstream file(outputPath_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool NetnsRig::Process::waitFor(const std::string& text, double limit) const {
  double deadline = seconds() + kelo::testing::scaledSeconds(limit);
  while (true) {
    if (output().find(text) != std::string::npos) return true;
    if (seconds() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int NetnsRig::Process::stop(int signal, double limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  auto status = reap(pid_, seconds() + kelo::testing::scaledSeconds(limit));
  if (!status) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(pid_, seconds() + 5);
  }
  pid_ = -1;
  return status.value_or(-1);
}

std::string NetnsRig::unavailable() { return unavailable(Options{}); }

std::string NetnsRig::unavailable(const Options& options) {
  if (::geteuid() != 0) return "network namespaces need root";
  Result probe = host({"ip", "netns", "list"}, 5);
  if (probe.status != 0) return "network namespaces need root (ip netns is not usable here)";
  if (options.peerDelayMs > 0 && host({"sh", "-c", "command -v vde_switch && command -v wirefilter"}).status != 0)
    return "a delayed wire needs vde_switch and wirefilter (vde2)";
  return "";
}

NetnsRig::Result NetnsRig::host(const std::vector<std::string>& argv, double limit) { return runBounded(argv, limit); }

void NetnsRig::removeLeftovers() {
  Result list = host({"ip", "netns", "list"}, 5);
  std::istringstream lines(list.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(namePrefix, 0) != 0) continue;
    std::string rest = name.substr(namePrefix.size());
    pid_t owner = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
    if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    Result pids = host({"ip", "netns", "pids", name}, 5);
    std::istringstream each(pids.output);
    for (pid_t pid; each >> pid;) ::kill(pid, SIGKILL);
    host({"ip", "netns", "del", name}, 5);
  }
}

NetnsRig::NetnsRig(std::string publicPrefix, Options options)
    : publicPrefix_(std::move(publicPrefix)), options_(options) {
  removeLeftovers();
  std::string base = namePrefix + std::to_string(::getpid()) + "-" + std::to_string(sequence++);
  mac_ = base + "-mac";
  router_ = base + "-router";
  wan_ = base + "-wan";
  if (options_.peerLan) {
    peer_ = base + "-peer";
    peerRouter_ = base + "-prouter";
  }
  folder_ = (std::filesystem::temp_directory_path() / base).string();
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  build();
}

void NetnsRig::build() {
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", mac_},
      {"ip", "netns", "add", router_},
      {"ip", "netns", "add", wan_},
      {"ip", "-n", mac_, "link", "set", "lo", "up"},
      {"ip", "-n", router_, "link", "set", "lo", "up"},
      {"ip", "-n", wan_, "link", "set", "lo", "up"},
      {"ip", "link", "add", "eth0", "netns", mac_, "type", "veth", "peer", "name", "lan0", "netns", router_},
      {"ip", "link", "add", "wan0", "netns", router_, "type", "veth", "peer", "name", "eth0", "netns", wan_},
      {"ip", "-n", mac_, "addr", "add", "10.9.0.2/24", "dev", "eth0"},
      {"ip", "-n", router_, "addr", "add", "10.9.0.1/24", "dev", "lan0"},
      {"ip", "-n", router_, "addr", "add", publicPrefix_ + ".4/24", "dev", "wan0"},
      {"ip", "-n", wan_, "addr", "add", publicPrefix_ + ".1/24", "dev", "eth0"},
      {"ip", "-n", mac_, "link", "set", "eth0", "up"},
      {"ip", "-n", router_, "link", "set", "lan0", "up"},
      {"ip", "-n", router_, "link", "set", "wan0", "up"},
      {"ip", "-n", wan_, "link", "set", "eth0", "up"},
      {"ip", "-n", mac_, "route", "add", "default", "via", "10.9.0.1"},
      {"ip", "netns", "exec", router_, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
  };
  if (options_.peerLan) {
    // The second router sits one routed hop away, as on the internet: the wan forwards between
    // its two links (answering ARP on eth0 for the second router's address), so a packet sent
    // with a hop limit of 2 from behind either router dies between them.
    std::string peerAddress = publicPrefix_ + ".5";
    std::vector<std::vector<std::string>> peerSteps = {
        {"ip", "netns", "add", peer_},
        {"ip", "netns", "add", peerRouter_},
        {"ip", "-n", peer_, "link", "set", "lo", "up"},
        {"ip", "-n", peerRouter_, "link", "set", "lo", "up"},
        {"ip", "link", "add", "eth0", "netns", peer_, "type", "veth", "peer", "name", "lan0", "netns", peerRouter_},
    };
    if (options_.peerDelayMs > 0) {
      // A tap on a VDE switch at each end, the switches joined by wirefilter delaying every
      // frame. The daemons run inside the namespaces, so they end with them.
      std::string delay = std::to_string(options_.peerDelayMs);
      std::vector<std::vector<std::string>> wire = {
          {"ip", "netns", "exec", wan_, "vde_switch", "-s", folder_ + "/wan.vde", "-t", "eth1", "-d"},
          {"ip", "netns", "exec", peerRouter_, "vde_switch", "-s", folder_ + "/prouter.vde", "-t", "wan0", "-d"},
          {"ip", "netns", "exec", wan_, "wirefilter", "-v", folder_ + "/wan.vde:" + folder_ + "/prouter.vde", "-d",
           delay, "--daemon"},
      };
      peerSteps.insert(peerSteps.end(), wire.begin(), wire.end());
    } else {
      peerSteps.push_back({"ip", "link", "add", "wan0", "netns", peerRouter_, "type", "veth", "peer", "name", "eth1",
                           "netns", wan_});
    }
    std::vector<std::vector<std::string>> routing = {
        {"ip", "-n", wan_, "link", "set", "eth1", "up"},
        {"ip", "-n", wan_, "route", "add", peerAddress + "/32", "dev", "eth1"},
        {"ip", "netns", "exec", wan_, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
        {"ip", "netns", "exec", wan_, "sysctl", "-qw", "net.ipv4.conf.eth0.proxy_arp=1"},
        // At once: a delayed answer would hold the first router's first packets to the second
        // for up to 80 ms, an artefact no router on the internet adds.
        {"ip", "netns", "exec", wan_, "sysctl", "-qw", "net.ipv4.neigh.eth0.proxy_delay=0"},
        {"ip", "-n", peer_, "addr", "add", "10.8.0.2/24", "dev", "eth0"},
        {"ip", "-n", peerRouter_, "addr", "add", "10.8.0.1/24", "dev", "lan0"},
        {"ip", "-n", peerRouter_, "addr", "add", peerAddress + "/32", "peer", wanAddress(), "dev", "wan0"},
        {"ip", "-n", peer_, "link", "set", "eth0", "up"},
        {"ip", "-n", peerRouter_, "link", "set", "lan0", "up"},
        {"ip", "-n", peerRouter_, "link", "set", "wan0", "up"},
        {"ip", "-n", peerRouter_, "route", "add", "default", "via", wanAddress()},
        {"ip", "-n", peer_, "route", "add", "default", "via", "10.8.0.1"},
        {"ip", "netns", "exec", peerRouter_, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    };
    peerSteps.insert(peerSteps.end(), routing.begin(), routing.end());
    steps.insert(steps.end(), peerSteps.begin(), peerSteps.end());
  }
  for (const auto& step : steps) {
    Result result = host(step, 10);
    if (result.status != 0) {
      std::string text;
      for (const auto& a : step) text += a + " ";
      setupError_ = text + "failed: " + result.output;
      return;
    }
  }
}

std::vector<std::string> NetnsRig::namespaces() const {
  std::vector<std::string> all = {mac_, router_, wan_};
  if (options_.peerLan) {
    all.push_back(peer_);
    all.push_back(peerRouter_);
  }
  return all;
}

NetnsRig::~NetnsRig() {
  for (const std::string& ns : namespaces()) {
    Result pids = host({"ip", "netns", "pids", ns}, 5);
    std::istringstream each(pids.output);
    for (pid_t pid; each >> pid;) ::kill(pid, SIGKILL);
    host({"ip", "netns", "del", ns}, 5);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

NetnsRig::Result NetnsRig::run(const std::string& ns, const std::vector<std::string>& argv, double limit) const {
  std::vector<std::string> inside = {"ip", "netns", "exec", ns};
  inside.insert(inside.end(), argv.begin(), argv.end());
  return runBounded(inside, limit);
}

std::unique_ptr<NetnsRig::Process> NetnsRig::spawn(const std::string& ns, const std::vector<std::string>& argv,
                                                   double limit) {
  std::string path = folder_ + "/process-" + std::to_string(spawned_++) + ".out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // timeout(1) also arms its kill-after on a signal it forwards, so the grace must outlast the
  // longest a process is given to end after SIGTERM (the service's exit takes up to 2 s);
  // Process::stop sends SIGKILL itself when its own limit passes.
  std::vector<std::string> bounded = {"timeout", "-k", "10", limitText(kelo::testing::scaledSeconds(limit)), "ip", "netns", "exec", ns};
  bounded.insert(bounded.end(), argv.begin(), argv.end());
  pid_t pid = launch(bounded, fd);
  ::close(fd);
  return std::make_unique<Process>(pid, path);
}

NetnsRig::Result NetnsRig::setNat(Nat nat, bool peer) {
  const std::string routerAddress = peer ? peerRouterWanAddress() : routerWanAddress();
  const std::string computer = peer ? "10.8.0.2" : "10.9.0.2";
  std::string post = nat == Nat::exposed       ? "snat to " + routerAddress
                     : nat == Nat::fullyRandom ? "masquerade fully-random"
                                               : "masquerade";
  std::string rules = "table ip kelo_nat {\n"
                      "  chain post { type nat hook postrouting priority 100; oifname \"wan0\" " + post + "; }\n";
  if (nat == Nat::exposed)
    rules += "  chain pre { type nat hook prerouting priority -100; iifname \"wan0\" dnat to " + computer + "; }\n";
  if (nat == Nat::firewalled)
    rules += "  chain in { type filter hook input priority 0; iifname \"wan0\" ct state new drop; }\n";
  rules += "}\n";
  std::string path = folder_ + (peer ? "/peer-nat.nft" : "/nat.nft");
  std::ofstream(path) << rules;
  return run(peer ? peerRouter_ : router_, {"nft", "-f", path});
}

std::unique_ptr<NetnsRig::Process> NetnsRig::startMiniupnpd(std::string& why) {
  if (host({"sh", "-c", "command -v miniupnpd"}).status != 0) {
    why = "miniupnpd is not installed";
    return nullptr;
  }
  std::ofstream(folder_ + "/miniupnpd.nft") << miniupnpdTable;
  std::ofstream(folder_ + "/miniupnpd.conf") << miniupnpdConfig;
  auto table = run(router_, {"nft", "-f", folder_ + "/miniupnpd.nft"});
  if (table.status != 0) {
    why = "nft cannot load miniupnpd's table: " + table.output;
    return nullptr;
  }
  auto daemon = spawn(router_, {"miniupnpd", "-f", folder_ + "/miniupnpd.conf", "-d", "-P", folder_ + "/miniupnpd.pid"},
                      120);
  if (!daemon->waitFor("Listening for NAT-PMP/PCP traffic", 10)) {
    why = "miniupnpd did not start: " + daemon->output();
    return nullptr;
  }
  return daemon;
}

std::string NetnsRig::miniupnpdRules() const { return run(router_, {"nft", "list", "table", "inet", "miniupnpd"}).output; }

}  // namespace kelo::testing
