#include "PulseDaemon.h"
#include "TimeScale.h"

#include "base/system/SpawnSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace kelo::testing {

namespace {

// Spawns `argv` with `extra` added to the environment, output to `log` (or nowhere).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = log.empty() ? "/dev/null" : log;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  SpawnSignals signals;
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, signals.get(), args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

PulseDaemon::PulseDaemon() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelo-pulse-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    failure_ = "cannot make a folder for the sound server";
    return;
  }
  folder_ = pattern;
  ::mkdir((folder_ + "/home").c_str(), 0700);
  ::mkdir((folder_ + "/run").c_str(), 0700);
  if (::access("/usr/bin/pulseaudio", X_OK) != 0) {
    failure_ = "pulseaudio is not installed";
    return;
  }
  pid_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                "-L", "module-native-protocol-unix socket=" + folder_ + "/native auth-anonymous=1",
                "-L", "module-null-sink sink_name=kelo_test format=float32le rate=48000 channels=2"},
               environment(), folder_ + "/pulseaudio.log");
  if (pid_ < 0) {
    failure_ = "cannot start pulseaudio";
    return;
  }
  // Bounded: a server that does not answer within 10 s is treated as missing.
  auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(10));
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access((folder_ + "/native").c_str(), F_OK) == 0 && run({"pactl", "info"}) == 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "pulseaudio exited at start (see its log)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure_ = "pulseaudio did not answer within 10 s";
}

PulseDaemon::~PulseDaemon() {
  kill();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::vector<std::string> PulseDaemon::environment() const {
  return {"PULSE_SERVER=unix:" + folder_ + "/native", "PULSE_RUNTIME_PATH=" + folder_ + "/run",
          "XDG_RUNTIME_DIR=" + folder_ + "/run", "HOME=" + folder_ + "/home"};
}

void PulseDaemon::applyHere() const {
  for (const auto& entry : environment()) {
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

int PulseDaemon::run(const std::vector<std::string>& arguments) const {
  pid_t pid = spawn(arguments, environment(), "");
  return pid < 0 ? -1 : waitFor(pid);
}

void PulseDaemon::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitFor(pid_);
  pid_ = -1;
}

}  // namespace kelo::testing
