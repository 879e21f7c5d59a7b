#pragma once

// Two network namespaces, each with a tap on a VDE switch of its own, the switches joined by
// wirefilter, which delays, drops or reorders every frame as its options say (both ways).
// Side a is 10.77.0.1, side b 10.77.0.2. Names carry the owner's pid; the namespaces and
// daemons go with the wire, and those of a run that was killed go with the next run.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

class VdeWire {
 public:
  static constexpr const char* addressA = "10.77.0.1";
  static constexpr const char* addressB = "10.77.0.2";

  // `prefix` names the namespaces (<prefix><pid>a, …b) and the folder (/tmp/<prefix>-wire-<pid>-*);
  // `filter` holds wirefilter's options, e.g. "-d 20 -l 2".
  VdeWire(const std::string& prefix, const std::string& filter) : prefix_(prefix), name_(prefix + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why = "needs root for network namespaces";
      return;
    }
    if (std::system("command -v vde_switch >/dev/null && command -v wirefilter >/dev/null") != 0) {
      why = "vde_switch or wirefilter is not installed (vde2)";
      return;
    }
    removeLeftovers();
    std::string tmpl = "/tmp/" + prefix_ + "-wire-" + std::to_string(::getpid()) + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      why = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    std::string d = dir_.string(), a = nameOf('a'), b = nameOf('b');
    std::string script =
        "set -e; ip netns add " + a + "; ip netns add " + b +
        "; ip netns exec " + a + " vde_switch -s " + d + "/a -t tapa -d -p " + d + "/a.pid" +
        "; ip netns exec " + b + " vde_switch -s " + d + "/b -t tapb -d -p " + d + "/b.pid" +
        "; wirefilter -v " + d + "/a:" + d + "/b " + filter + " --daemon -p " + d + "/w.pid" +
        "; ip -n " + a + " addr add " + addressA + "/24 dev tapa; ip -n " + a + " link set tapa up; ip -n " + a +
        " link set lo up; ip -n " + b + " addr add " + addressB + "/24 dev tapb; ip -n " + b +
        " link set tapb up; ip -n " + b + " link set lo up";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) why = "could not build the namespaces and VDE wire";
  }
  ~VdeWire() {
    if (!dir_.empty()) tearDown(dir_, name_);
  }
  VdeWire(const VdeWire&) = delete;
  VdeWire& operator=(const VdeWire&) = delete;

  // Why the wire is not up; empty when it is.
  std::string why;

  // The namespace of side 'a' or 'b', for `ip netns exec`.
  std::string nameOf(char side) const { return name_ + side; }

  // Moves the calling thread (a single-threaded process: the process) into side 'a' or 'b'.
  bool enter(char side) const {
    int fd = ::open(("/var/run/netns/" + nameOf(side)).c_str(), O_RDONLY);
    bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

 private:
  // Stops the daemons named by the pid files in `folder` and deletes its namespaces.
  static void tearDown(const std::filesystem::path& folder, const std::string& name) {
    for (const char* f : {"w.pid", "a.pid", "b.pid"}) {
      FILE* in = std::fopen((folder / f).c_str(), "r");
      int pid = 0;
      if (in && std::fscanf(in, "%d", &pid) == 1 && pid > 0) ::kill(pid, SIGTERM);
      if (in) std::fclose(in);
    }
    std::system(("ip netns del " + name + "a 2>/dev/null; ip netns del " + name + "b 2>/dev/null").c_str());
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  // The wires of runs whose process is gone.
  void removeLeftovers() const {
    std::error_code ec;
    const std::string lead = prefix_ + "-wire-";
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
      std::string leaf = entry.path().filename().string();
      if (leaf.rfind(lead, 0) != 0) continue;
      pid_t owner = static_cast<pid_t>(std::atol(leaf.c_str() + lead.size()));
      if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
      tearDown(entry.path(), prefix_ + std::to_string(owner));
    }
  }

  std::string prefix_;
  std::string name_;
  std::filesystem::path dir_;
};
