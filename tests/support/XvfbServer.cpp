#include "XvfbServer.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {

namespace {

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace

bool XvfbServer::installed() { return findProgram("Xvfb").has_value(); }

XvfbServer::XvfbServer(int width, int height, bool privateIpc) {
  auto program = findProgram("Xvfb");
  if (!program) throw std::runtime_error("Xvfb is not installed");
  auto unshare = findProgram("unshare");
  if (privateIpc && !unshare) throw std::runtime_error("unshare is not installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies without its destructors takes its X server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    int fd = ::dup(fds[1]);  // without close-on-exec, so Xvfb can write to it
    std::string fdText = std::to_string(fd);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    std::vector<const char*> argv;
    if (privateIpc) argv = {unshare->c_str(), "--user", "--map-root-user", "--ipc"};
    for (const char* arg : {program->c_str(), "-displayfd", fdText.c_str(), "-screen", "0", screen.c_str(),
                            "-nolisten", "tcp", "-noreset"}) {
      argv.push_back(arg);
    }
    argv.push_back(nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts clients; end of input means it died.
  std::string number;
  char c;
  for (;;) {
    ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

bool XvfbServer::openboxInstalled() { return findProgram("openbox").has_value(); }

bool XvfbServer::startOpenbox() {
  auto program = findProgram("openbox");
  if (!program || windowManager_ > 0) return program.has_value();
  // Windows are iconified at once, not animated: a test reads a minimized window's place.
  windowManagerConfig_ = "/tmp/kelo-openbox-" + std::to_string(::getpid()) + "-" + display_.substr(1) + ".xml";
  if (FILE* config = std::fopen(windowManagerConfig_.c_str(), "w")) {
    std::fputs("<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
               "<theme><animateIconify>no</animateIconify></theme></openbox_config>\n",
               config);
    std::fclose(config);
  }
  windowManager_ = ::fork();
  if (windowManager_ < 0) return false;
  if (windowManager_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("DISPLAY", display_.c_str(), 1);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    const char* argv[] = {program->c_str(), "--sm-disable", "--config-file", windowManagerConfig_.c_str(), nullptr};
    ::execv(program->c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return true;
}

void XvfbServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  const std::string number = display_.substr(1);
  ::unlink(("/tmp/.X11-unix/X" + number).c_str());
  ::unlink(("/tmp/.X" + number + "-lock").c_str());
}

XvfbServer::~XvfbServer() {
  if (windowManager_ > 0) {
    ::kill(windowManager_, SIGTERM);
    while (::waitpid(windowManager_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!windowManagerConfig_.empty()) std::remove(windowManagerConfig_.c_str());
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace kelo
