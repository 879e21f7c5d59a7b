#include "server/remote/PathMonitor.h"

#include "base/Log.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace kelo {

namespace {

class NetlinkPathMonitor final : public PathMonitor {
 public:
  ~NetlinkPathMonitor() override { cancel(); }

  void start(SerialQueue& queue, std::function<void()> changed) override {
    int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (socket < 0) {
      log(std::string("link: no network change monitor (") + std::strerror(errno) + ")");
      return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      log(std::string("link: no network change monitor (") + std::strerror(errno) + ")");
      ::close(socket);
      if (wake >= 0) ::close(wake);
      return;
    }
    std::lock_guard guard(lock_);
    wake_ = wake;
    thread_ = std::thread([socket, wake, &queue, changed = std::move(changed)] {
      setThreadName("kelo-desk.link");
      char buffer[8192];
      while (true) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents) break;
        // One wake-up for everything that arrived together.
        bool any = false;
        while (::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) > 0) any = true;
        if (any) queue.async(changed);
      }
      ::close(socket);
    });
  }

  void cancel() override {
    std::thread thread;
    int wake = -1;
    {
      std::lock_guard guard(lock_);
      thread = std::move(thread_);
      wake = wake_;
      wake_ = -1;
    }
    if (wake >= 0) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (wake >= 0) ::close(wake);
  }

 private:
  std::mutex lock_;
  std::thread thread_;
  int wake_ = -1;
};

}  // namespace

std::unique_ptr<PathMonitor> PathMonitor::system() { return std::make_unique<NetlinkPathMonitor>(); }

}  // namespace kelo
