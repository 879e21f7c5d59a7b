// Spawning a session's child on a new pseudo-terminal, and the environment it gets.
#include "server/host/http/RequestTarget.h"
#include "server/terminal/TerminalSession.h"

#include "base/system/DescriptorLimit.h"
#include "base/system/Memory.h"
#include "base/system/SpawnSignals.h"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kelo {
namespace {

struct UserRecord {
  std::string home;
  std::string shell;
  std::string user;
};

bool validUTF8(const std::string& text) { return repairUTF8(text) == text; }

bool isFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

UserRecord currentUser() {
  const char* envHome = ::getenv("HOME");
  const char* envUser = ::getenv("USER");
  UserRecord record{envHome ? envHome : "/", "/bin/sh", envUser ? envUser : std::to_string(::getuid())};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return record;
  if (found->pw_dir && *found->pw_dir) record.home = found->pw_dir;
  if (found->pw_shell && *found->pw_shell && validUTF8(found->pw_shell)) record.shell = found->pw_shell;
  if (found->pw_name && *found->pw_name) record.user = found->pw_name;
  return record;
}

bool hasPrefix(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool localeExists(const std::string& name) {
  locale_t locale = ::newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (!locale) return false;
  ::freelocale(locale);
  return true;
}

std::string systemLocale(const Environment& environment, const std::string& localeFile) {
  for (const auto& value : {environmentValue(environment, "LC_ALL"), environmentValue(environment, "LC_CTYPE"),
                            environmentValue(environment, "LANG")}) {
    if (value && !value->empty()) return *value;
  }
  std::ifstream file(localeFile);
  std::string line;
  while (std::getline(file, line)) {
    if (!hasPrefix(line, "LANG=")) continue;
    std::string value = line.substr(5);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

[[noreturn]] void spawnFailed(int error) {
  throw TerminalSession::SpawnError(std::string("forkpty failed: ") + std::strerror(error));
}

}  // namespace

std::string TerminalSession::utf8Locale(const Environment& environment, const std::string& localeFile) {
  std::string identifier = systemLocale(environment, localeFile);
  // "de_DE.ISO-8859-1@euro": language, region, then a codeset and a modifier that are not ours.
  std::string first = identifier.substr(0, identifier.find('@'));
  first = first.substr(0, first.find('.'));
  std::string second;
  size_t underscore = first.find('_');
  std::string language = first.substr(0, underscore);
  if (!language.empty()) {
    second = language + "_" + (underscore == std::string::npos ? std::string() : first.substr(underscore + 1));
  }
  if (!first.empty() && localeExists(first + ".UTF-8")) return first + ".UTF-8";
  if (!second.empty() && localeExists(second + ".UTF-8")) return second + ".UTF-8";
  return "C.UTF-8";
}

Environment TerminalSession::environment(const std::string& home, const std::string& shell, const std::string& user) {
  return environment(processEnvironment(), home, shell, user);
}

Environment TerminalSession::environment(Environment base, const std::string& home, const std::string& shell,
                                         const std::string& user) {
  Environment service = base;
  for (auto it = base.begin(); it != base.end();) {
    const std::string& name = it->first;
    // LD_ is the dynamic loader's, like DYLD_: nothing of the service's loading reaches the shell.
    bool drop = hasPrefix(name, "KELO_") || hasPrefix(name, "__CF") || hasPrefix(name, "XPC_") ||
                hasPrefix(name, "DYLD_") || hasPrefix(name, "LD_") || name == "TERM_PROGRAM" ||
                name == "TERM_PROGRAM_VERSION" || name == "TERM_SESSION_ID" || name == "PWD" || name == "OLDPWD" ||
                name == "SHLVL" || name == "_";
    it = drop ? base.erase(it) : std::next(it);
  }
  base["HOME"] = home;
  base["SHELL"] = shell;
  base["USER"] = user;
  base["LOGNAME"] = user;
  base["TERM"] = "xterm-256color";
  base["COLORTERM"] = "truecolor";
  if (!environmentValue(base, "PATH")) base["PATH"] = "/usr/bin:/bin:/usr/sbin:/sbin";
  if (!environmentValue(base, "LANG") && !environmentValue(base, "LC_ALL") && !environmentValue(base, "LC_CTYPE"))
    base["LANG"] = utf8Locale(service);
  return base;
}

TerminalSession::Spawned TerminalSession::spawn(uint16_t cols, uint16_t rows, const std::optional<std::string>& cwd,
                                                const std::optional<std::vector<std::string>>& command,
                                                const std::optional<Environment>& environment) {
  UserRecord user = currentUser();
  std::string program;
  std::vector<std::string> arguments;
  if (command && !command->empty()) {
    program = command->front();
    arguments = *command;
  } else {
    program = user.shell;
    arguments = {"-" + user.shell.substr(user.shell.rfind('/') + 1)};
  }
  std::string folder = cwd && isFolder(*cwd) ? *cwd : user.home;
  Environment variables = environment ? *environment : TerminalSession::environment(user.home, user.shell, user.user);

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Close-on-exec from the start, so no other spawn of the service inherits either end.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) spawnFailed(errno);
  char slaveName[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slaveName, sizeof slaveName) != 0) {
    int error = errno;
    ::close(master);
    spawnFailed(error);
  }
  int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int error = errno;
    ::close(master);
    spawnFailed(error);
  }
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  ::ioctl(slave, TIOCSWINSZ, &size);

  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(slave);
    ::close(master);
    spawnFailed(error);
  }
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // Every signal back to its default (SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD,
    // SIGTSTP, SIGTTIN, SIGTTOU, SIGALRM, SIGUSR1, SIGUSR2 among them) and an empty mask.
    SpawnSignals::resetInForkedChild();
    DescriptorLimit::restoreInForkedChild();
    Memory::restoreInForkedChild();
    // No service socket, key file or other terminal reaches the shell.
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3, limit = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < limit; ++fd) ::close(fd);
    }
    (void)::chdir(folder.c_str());
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return Spawned{pid, master};
}

}  // namespace kelo
