// kelo-termtool: hosts the terminal store and routes on a Unix socket and plays the paired
// device against them, until the link carries terminal calls.
#include "base/text/Json.h"
#include "base/Log.h"
#include "server/accounts/RemoteDevice.h"
#include "server/remote/RemoteAccess.h"
#include "server/remote/calls/StreamCall.h"
#include "server/terminal/LinkTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    "       kelo-termtool open --socket PATH [--cols N] [--rows N] [--cwd DIR] [--output FILE]\n"
    "       kelo-termtool attach --socket PATH --session ID [--since N] [--output FILE]\n"
    "       kelo-termtool sessions --socket PATH\n"
    "       kelo-termtool kill --socket PATH ID\n"
    "       kelo-termtool call --socket PATH METHOD PATH [BODY]\n"
    "       kelo-termtool --help | -h\n"
    "\n"
    "serve runs the terminal routes for one paired device (\"kelo-termtool\") on the socket, which\n"
    "only this user may use; the shells are the user's login shell. open and attach put the tty in\n"
    "raw mode and send keys and window sizes; the channel's text messages go to standard error as\n"
    "JSON lines, output to standard output and to FILE. Ctrl-] or the end of standard input leaves\n"
    "the session running; the exit status is the shell's when it ended. sessions, kill and call\n"
    "print the answer's body; their status is 0 for an answer below 400.\n";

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
  static const std::set<std::string> valued = {"--socket", "--terminals", "--cols",  "--rows",
                                               "--cwd",    "--output",    "--session", "--since"};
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

bool isNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 20;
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

int simpleCall(const std::string& socket, const std::string& method, const std::string& target,
               const std::string& body) {
  signal(SIGPIPE, SIG_IGN);
  auto reply = StreamCall::call(connectTo(socket), {method, target, false}, body);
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

int wakePipe[2] = {-1, -1};

void onWindowChange(int) {
  char w = 'w';
  (void)!::write(wakePipe[1], &w, 1);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string resizeMessage() {
  winsize size{};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return {};
  return "{\"t\":\"resize\",\"cols\":" + std::to_string(size.ws_col) + ",\"rows\":" + std::to_string(size.ws_row) + "}";
}

// Plays the device on one terminal channel; answers the exit status.
int channel(const std::string& socket, const std::string& target, const std::optional<std::string>& output) {
  signal(SIGPIPE, SIG_IGN);
  int file = -1;
  if (output) {
    file = ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
      std::fprintf(stderr, "kelo-termtool: %s: %s\n", output->c_str(), std::strerror(errno));
      return 1;
    }
  }
  auto reply = StreamCall::call(connectTo(socket), {"GET", target, true}, "");
  if (reply.status != 101 || !reply.duplex) {
    std::fprintf(stderr, "%s\n", reply.body.c_str());
    return 1;
  }
  auto duplex = reply.duplex;
  bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  bool errTty = ::isatty(STDERR_FILENO);
  ::pipe2(wakePipe, O_CLOEXEC);
  signal(SIGWINCH, onWindowChange);

  std::atomic<int> status{0};
  std::thread receiver([&] {
    try {
      while (auto message = duplex->recv()) {
        if (auto* text = std::get_if<DuplexMessage::Text>(&message->value)) {
          writeAll(STDERR_FILENO, text->text + (errTty ? "\r\n" : "\n"));
          Json json = parseJson(text->text);
          if (json.is_object() && json.value("t", "") == "exit" && json.contains("code") &&
              json["code"].is_number_integer()) {
            status = json["code"].get<int>();
          }
        } else if (auto* binary = std::get_if<DuplexMessage::Binary>(&message->value)) {
          writeAll(STDOUT_FILENO, binary->bytes);
          if (file >= 0) writeAll(file, binary->bytes);
        } else {
          break;
        }
      }
    } catch (const std::exception& error) {
      writeAll(STDERR_FILENO, std::string("kelo-termtool: ") + error.what() + (errTty ? "\r\n" : "\n"));
    }
    char d = 'd';
    (void)!::write(wakePipe[1], &d, 1);
  });

  bool sending = true;
  auto leave = [&] {
    if (!sending) return;
    sending = false;
    try {
      duplex->finish();
    } catch (const std::exception&) {
    }
  };
  for (bool done = false; !done;) {
    pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {STDIN_FILENO, static_cast<short>(sending ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char wake[64];
      ssize_t n = ::read(wakePipe[0], wake, sizeof wake);
      for (ssize_t i = 0; i < n; ++i) {
        if (wake[i] == 'd') done = true;
        if (wake[i] == 'w' && sending) {
          std::string resize = resizeMessage();
          try {
            if (!resize.empty()) duplex->send(DuplexMessage::text(resize));
          } catch (const std::exception&) {
          }
        }
      }
    }
    if (sending && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char keys[4096];
      ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
      if (n <= 0) {
        leave();
        continue;
      }
      std::string_view typed(keys, static_cast<size_t>(n));
      size_t escape = tty ? typed.find('\x1d') : std::string_view::npos;  // Ctrl-]
      try {
        if (escape != 0) duplex->send(DuplexMessage::binary(std::string(typed.substr(0, escape))));
      } catch (const std::exception&) {
      }
      if (escape != std::string_view::npos) leave();
    }
  }
  receiver.join();
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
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
      return channel(socket, target, option("--output"));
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
      return channel(socket, target, option("--output"));
    }
    if (arguments->command == "sessions" && positional.empty()) return simpleCall(socket, "GET", "/term/sessions", "");
    if (arguments->command == "kill" && positional.size() == 1) {
      return simpleCall(socket, "POST", "/term/kill", JsonWriter::compact(Json{{"id", positional[0]}}));
    }
    if (arguments->command == "call" && (positional.size() == 2 || positional.size() == 3)) {
      return simpleCall(socket, positional[0], positional[1], positional.size() == 3 ? positional[2] : "");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelo-termtool: %s\n", error.what());
    return 1;
  }
  return usage();
}
