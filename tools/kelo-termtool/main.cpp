// kelo-termtool: hosts the terminal store and routes on a Unix socket and plays the paired
// device against them, until the link carries terminal calls.
#include "base/text/Json.h"
#include "base/Log.h"
#include "server/accounts/RemoteDevice.h"
#include "server/remote/RemoteAccess.h"
#include "server/remote/calls/StreamCall.h"
#include "server/terminal/LinkTerminal.h"
#include "server/terminal/TerminalConsole.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kelo;

namespace {

const char kUsage[] =
    "usage: kelo-termtool serve --socket PATH [--terminals on|off]\n"
    "       kelo-termtool open --socket PATH [--cols N] [--rows N] [--cwd DIR] [--output FILE] [--wait S]\n"
    "       kelo-termtool attach --socket PATH --session ID [--since N] [--output FILE] [--wait S]\n"
    "       kelo-termtool sessions --socket PATH [--wait S]\n"
    "       kelo-termtool kill --socket PATH ID [--wait S]\n"
    "       kelo-termtool call --socket PATH METHOD PATH [BODY] [--wait S]\n"
    "       kelo-termtool --help | -h\n"
    "\n"
    "serve runs the terminal routes for one paired device (\"kelo-termtool\") on the socket, which\n"
    "only this user may use; the shells are the user's login shell. open and attach put the tty in\n"
    "raw mode and send keys and window sizes; the channel's text messages go to standard error as\n"
    "JSON lines, output to standard output and to FILE. Ctrl-] or the end of standard input leaves\n"
    "the session running; the exit status is the shell's when it ended. sessions, kill and call\n"
    "print the answer's body; their status is 0 for an answer below 400. The device side waits at\n"
    "most --wait seconds (10) for the socket's answer: a socket that is not a serve's is an error.\n"
    "--since is the output offset to replay from, 0 to 18446744073709551615.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

struct Arguments {
  std::string command;
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

std::optional<Arguments> parse(int argc, char** argv) {
  static const std::set<std::string> valued = {"--socket", "--terminals", "--cols", "--rows", "--cwd",
                                               "--output", "--session",   "--since", "--wait"};
  if (argc < 2) return std::nullopt;
  Arguments arguments{argv[1], {}, {}};
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) == 0) {
      if (!valued.count(word) || i + 1 >= argc) return std::nullopt;
      arguments.options[word] = argv[++i];
    } else {
      arguments.positional.push_back(word);
    }
  }
  return arguments;
}

// Decimal digits of an unsigned 64-bit value.
bool isNumber(const std::string& text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) && error == std::errc() &&
         end == text.data() + text.size();
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error(path + ": socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// ---- serve

int serve(const std::string& path, bool terminals) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto access = std::make_shared<RemoteAccess>();
  access->settings.terminal = terminals;
  RemoteAccess::setCurrent(access);

  auto address = socketAddress(path);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      std::fprintf(stderr, "kelo-termtool: %s exists and is not a socket\n", path.c_str());
      return 1;
    }
    ::unlink(path.c_str());
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Whoever connects gets a shell: the socket is this user's alone.
  mode_t old = ::umask(077);
  int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (listener < 0 || bound != 0 || ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "kelo-termtool: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  log("termtool: serving terminals on " + path + (terminals ? "" : " (terminals off)"));

  RemoteDevice device;
  device.id = device.name = "kelo-termtool";
  std::thread acceptor([listener, device] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        continue;
      }
      auto socket = std::make_shared<StreamCall::Socket>(fd);
      std::thread([socket, device] {
        StreamCall::serve(socket, [&](const RpcRequest& request, const std::string& body, RpcResponder& responder) {
          LinkTerminal::serve(request, body, responder, device);
        });
      }).detach();
    }
  });
  acceptor.detach();

  int received = 0;
  sigwait(&stops, &received);
  ::unlink(path.c_str());
  auto& store = TerminalStore::shared();
  std::mutex mutex;
  std::condition_variable changed;
  store.setOnChange([&] {
    std::lock_guard lock(mutex);
    changed.notify_all();
  });
  store.endAll(TerminalEnd::killed());
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(3), [&] { return store.all().empty(); });
  return 0;
}

// ---- the device side

std::shared_ptr<StreamCall::Socket> connectTo(const std::string& path) {
  auto address = socketAddress(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(error));
  }
  return std::make_shared<StreamCall::Socket>(fd);
}

// The answer head of one call, waited for at most `wait` s: a socket that is not a serve's
// may never answer, or answer in another protocol.
StreamCall::Reply callOn(const std::string& path, const RpcRequest& request, const std::string& body, double wait) {
  signal(SIGPIPE, SIG_IGN);
  auto socket = connectTo(path);
  auto setTimeout = [&](double seconds) {
    timeval limit{static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - static_cast<time_t>(seconds)) * 1e6)};
    ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  };
  setTimeout(wait);
  try {
    auto reply = StreamCall::call(socket, request, body);
    setTimeout(0);
    return reply;
  } catch (const LinkCallError& error) {
    bool late = errno == EAGAIN || errno == EWOULDBLOCK;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", wait);
    throw std::runtime_error(path + " is not a kelo-termtool socket (" +
                             (late ? "no answer within " + std::string(seconds) + " s" : std::string(error.what())) + ")");
  }
}

int simpleCall(const std::string& socket, const std::string& method, const std::string& target,
               const std::string& body, double wait) {
  auto reply = callOn(socket, {method, target, false}, body, wait);
  std::fwrite(reply.body.data(), 1, reply.body.size(), stdout);
  std::fputc('\n', stdout);
  return reply.status < 400 ? 0 : 1;
}

std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Plays the device on one terminal channel; answers the exit status.
int channel(const std::string& socket, const std::string& target, const std::optional<std::string>& output,
            double wait) {
  int file = -1;
  if (output) {
    file = ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
      std::fprintf(stderr, "kelo-termtool: %s: %s\n", output->c_str(), std::strerror(errno));
      return 1;
    }
  }
  auto reply = callOn(socket, {"GET", target, true}, "", wait);
  if (reply.status != 101 || !reply.duplex) {
    std::fprintf(stderr, "%s\n", reply.body.c_str());
    if (file >= 0) ::close(file);
    return 1;
  }
  int status = TerminalConsole::run(reply.duplex, {file, true});
  if (file >= 0) ::close(file);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Log::setName("kelo-termtool");
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto arguments = parse(argc, argv);
  if (!arguments || !arguments->options.count("--socket")) return usage();
  const auto& options = arguments->options;
  const auto& positional = arguments->positional;
  std::string socket = options.at("--socket");
  auto option = [&](const char* name) -> std::optional<std::string> {
    auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
  };
  double wait = 10;
  if (auto given = option("--wait")) {
    char* end = nullptr;
    wait = std::strtod(given->c_str(), &end);
    if (given->empty() || *end != '\0' || !(wait > 0) || wait > 3600) return usage();
  }
  try {
    if (arguments->command == "serve" && positional.empty()) {
      std::string terminals = option("--terminals").value_or("on");
      if (terminals != "on" && terminals != "off") return usage();
      return serve(socket, terminals == "on");
    }
    if (arguments->command == "open" && positional.empty()) {
      std::string query;
      auto cols = option("--cols"), rows = option("--rows");
      winsize size{};
      if ((!cols || !rows) && ::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        if (!cols) cols = std::to_string(size.ws_col);
        if (!rows) rows = std::to_string(size.ws_row);
      }
      if ((cols && !isNumber(*cols)) || (rows && !isNumber(*rows))) return usage();
      if (cols) query += "&cols=" + *cols;
      if (rows) query += "&rows=" + *rows;
      if (auto cwd = option("--cwd")) query += "&cwd=" + percentEncode(*cwd);
      std::string target = "/term" + (query.empty() ? std::string() : "?" + query.substr(1));
      return channel(socket, target, option("--output"), wait);
    }
    if (arguments->command == "attach" && positional.empty() && option("--session")) {
      auto since = option("--since");
      if (since && !isNumber(*since)) return usage();
      std::string target = "/term?session=" + percentEncode(*option("--session")) + (since ? "&since=" + *since : "");
      // The session takes this terminal's size before the replay.
      winsize size{};
      if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        target += "&cols=" + std::to_string(size.ws_col) + "&rows=" + std::to_string(size.ws_row);
      }
      return channel(socket, target, option("--output"), wait);
    }
    if (arguments->command == "sessions" && positional.empty()) return simpleCall(socket, "GET", "/term/sessions", "", wait);
    if (arguments->command == "kill" && positional.size() == 1) {
      return simpleCall(socket, "POST", "/term/kill", JsonWriter::compact(Json{{"id", positional[0]}}), wait);
    }
    if (arguments->command == "call" && (positional.size() == 2 || positional.size() == 3)) {
      return simpleCall(socket, positional[0], positional[1], positional.size() == 3 ? positional[2] : "", wait);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelo-termtool: %s\n", error.what());
    return 1;
  }
  return usage();
}
