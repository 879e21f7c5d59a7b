#include "server/host/service/Respawn.h"

#include "base/Log.h"
#include "base/system/SpawnSignals.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace kelo::Respawn {
namespace {

// Read in signal context, so a lock-free atomic.
std::atomic<pid_t> relayedChild{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void relaySignal(int signal) {
  pid_t pid = relayedChild.load();
  if (pid > 0) ::kill(pid, signal);
}

void setExitSignalHandlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string ownExecutable(const std::vector<std::string>& arguments) {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<size_t>(n));
  return arguments.empty() ? std::string() : arguments.front();
}

std::vector<std::string> environmentWith(const std::string& key, const std::string& value) {
  std::vector<std::string> out;
  std::string prefix = key + "=";
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) out.emplace_back(*entry);
  }
  out.push_back(prefix + value);
  return out;
}

}  // namespace

pid_t childPid() { return relayedChild.load(); }

namespace {

using SetDisclaim = int (*)(posix_spawnattr_t*, int);

SetDisclaim setDisclaimFunction() {
  return reinterpret_cast<SetDisclaim>(::dlsym(RTLD_DEFAULT, "responsibility_spawnattrs_setdisclaim"));
}

}  // namespace

bool canDisclaim() { return setDisclaimFunction() != nullptr; }

std::optional<int> runDisclaimedChild(const std::string& environmentKey, const std::vector<std::string>& arguments) {
  auto setDisclaim = setDisclaimFunction();
  if (setDisclaim == nullptr) return std::nullopt;

  SpawnSignals attributes;
  if (setDisclaim(attributes.get(), 1) != 0) return std::nullopt;
  return spawnAndRelay(attributes.get(), ownExecutable(arguments), arguments, environmentWith(environmentKey, "1"));
}

std::optional<int> spawnAndRelay(posix_spawnattr_t* attributes, const std::string& executable,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment) {
  auto argv = cStrings(arguments);
  auto envp = cStrings(environment);
  setExitSignalHandlers(relaySignal);

  pid_t pid = 0;
  int error = ::posix_spawn(&pid, executable.c_str(), nullptr, attributes, argv.data(), envp.data());
  if (error != 0) {
    log(std::string("posix_spawn failed: ") + std::strerror(error));
    setExitSignalHandlers(SIG_DFL);
    return std::nullopt;
  }
  relayedChild.store(pid);
  log("spawned disclaimed child pid " + std::to_string(pid) + "; relaying signals");

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // The pid may be reused once the child is reaped; no later signal may reach a stranger.
  relayedChild.store(0);
  if (waited < 0) return 1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace kelo::Respawn
