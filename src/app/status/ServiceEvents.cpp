#include "app/status/ServiceEvents.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace kelo {
namespace {

constexpr std::string_view pingLine = R"({"type":"ping"})";

void setReadTimeout(int fd, double seconds) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(seconds);
  limit.tv_usec = static_cast<suseconds_t>((seconds - double(limit.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

struct ServiceEvents::Shared {
  std::mutex mutex;
  int fd = -1;
  bool stopping = false;
  std::atomic<bool> changePending{false};
};

bool ServiceEvents::takeLines(std::string& data) {
  bool news = false;
  size_t start = 0;
  for (size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(data.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line != pingLine) news = true;
  }
  data.erase(0, start);
  return news;
}

ServiceEvents::ServiceEvents(MainLoop& loop, std::string socketPath)
    : loop_(loop), socketPath_(std::move(socketPath)), self_(std::make_shared<ServiceEvents*>(this)) {}

ServiceEvents::~ServiceEvents() { stop(); }

void ServiceEvents::stop() {
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    // Wakes the reader out of its blocking read.
    if (shared_->fd >= 0) ::shutdown(shared_->fd, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  shared_.reset();
  open_ = false;
  held_ = false;
}

void ServiceEvents::open(std::function<void()> changed, std::function<void(bool)> ended) {
  if (open_) return;
  if (thread_.joinable()) thread_.join();  // the last feed's reader, already ending
  open_ = true;
  held_ = false;
  auto shared = std::make_shared<Shared>();
  shared_ = shared;
  std::weak_ptr<ServiceEvents*> weak = self_;
  MainLoop* loop = &loop_;
  thread_ = std::thread([shared, weak, loop, path = socketPath_, changed, ended] {
    bool answered = false;
    auto finish = [&] {
      loop->post([weak, shared, ended, answered] {
        auto self = weak.lock();
        if (!self || (*self)->shared_ != shared) return;
        (*self)->open_ = false;
        (*self)->held_ = false;
        if (ended) ended(answered);
      });
    };
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      shared->fd = fd;
    }
    struct Close {
      std::shared_ptr<Shared> shared;
      ~Close() {
        std::lock_guard lock(shared->mutex);
        if (shared->fd >= 0) ::close(shared->fd);
        shared->fd = -1;
      }
    } closeLater{shared};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return finish();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    setReadTimeout(fd, headTimeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return finish();
    const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return finish();

    std::string data;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0 || data.size() > 16 * 1024) return finish();
      data.append(buffer, size_t(count));
      headEnd = data.find("\r\n\r\n");
    }
    // "HTTP/1.1 200 ..." and nothing else holds the feed.
    if (data.compare(0, 9, "HTTP/1.1 ") != 0 || data.compare(9, 4, "200 ") != 0) return finish();
    answered = true;
    loop->post([weak, shared] {
      auto self = weak.lock();
      if (self && (*self)->shared_ == shared) (*self)->held_ = true;
    });
    data.erase(0, headEnd + 4);
    setReadTimeout(fd, silenceLimit);
    for (;;) {
      bool news = takeLines(data);
      if (data.size() > lineLimit) return finish();
      // One wake-up per burst: the main thread reads the state afresh anyway.
      if (news && !shared->changePending.exchange(true)) {
        loop->post([weak, shared, changed] {
          shared->changePending = false;
          auto self = weak.lock();
          if (self && (*self)->shared_ == shared && changed) changed();
        });
      }
      ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) return finish();
      data.append(buffer, size_t(count));
    }
  });
}

}  // namespace kelo
