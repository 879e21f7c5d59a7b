#include "server/terminal/TerminalConsole.h"

#include "base/text/Json.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

namespace kelo::TerminalConsole {

namespace {

// The signal handler's only way to the loop.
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

}  // namespace

int run(const std::shared_ptr<LinkDuplex>& duplex, const Options& options) {
  signal(SIGPIPE, SIG_IGN);
  bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  bool errTty = ::isatty(STDERR_FILENO);
  if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC) != 0) return 1;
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
          if (options.copyTo >= 0) writeAll(options.copyTo, binary->bytes);
        } else {
          break;
        }
      }
    } catch (const std::exception& error) {
      writeAll(STDERR_FILENO, std::string("terminal: ") + error.what() + (errTty ? "\r\n" : "\n"));
    }
    char d = 'd';
    (void)!::write(wakePipe[1], &d, 1);
  });

  bool sending = true;
  bool reading = true;
  auto leave = [&] {
    if (!sending) return;
    sending = false;
    try {
      duplex->finish();
    } catch (const std::exception&) {
    }
  };
  for (bool done = false; !done;) {
    pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {STDIN_FILENO, static_cast<short>(reading ? POLLIN : 0), 0}};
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
    if (reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char keys[4096];
      ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reading = false;
        if (options.leaveAtEnd) leave();
        continue;
      }
      std::string_view typed(keys, static_cast<size_t>(n));
      size_t escape = tty ? typed.find('\x1d') : std::string_view::npos;  // Ctrl-]
      try {
        if (escape != 0) duplex->send(DuplexMessage::binary(std::string(typed.substr(0, escape))));
      } catch (const std::exception&) {
      }
      if (escape != std::string_view::npos) {
        reading = false;
        leave();
      }
    }
  }
  receiver.join();
  leave();
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return status;
}

}  // namespace kelo::TerminalConsole
