#pragma once

#include "server/portmap/PortMapMessages.h"
#include "server/portmap/URL.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo {

// A failed network operation of the port mapper; its text is what the mapper reports.
class PortMapNetworkError : public std::runtime_error {
 public:
  explicit PortMapNetworkError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

// Lets a mapper that is being stopped give up the waits of its probe at once instead of
// sitting out their timeouts (seconds when no router answers). `fd` becomes readable when
// abandoned, for a wait to poll beside its socket.
class PortMapAbandon {
 public:
  PortMapAbandon() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PortMapAbandon() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortMapAbandon(const PortMapAbandon&) = delete;
  PortMapAbandon& operator=(const PortMapAbandon&) = delete;

  void abandon() {
    if (abandoned_.exchange(true) || fd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
  }
  bool abandoned() const { return abandoned_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> abandoned_ = false;
};

// Everything the port mapper needs of the network, as blocking calls, so the mapper can be
// tried against a scripted router.
class PortMapNetwork {
 public:
  struct Datagram {
    std::string host;
    uint16_t port = 0;
    PortMap::Bytes payload;
  };
  struct Answer {
    std::string from;
    std::string text;
    bool operator==(const Answer&) const = default;
  };
  struct Response {
    int status = 0;
    std::string body;
  };

  virtual ~PortMapNetwork() = default;

  virtual std::optional<std::string> gateway() = 0;
  virtual std::optional<std::string> localAddress(const std::string& towards) = 0;
  // Each call that waits ends at once when `abandon` (if any) is abandoned, as when nothing
  // answered in time.
  //
  // Sends `payload` once per timeout, waiting that long each time for an answer from exactly
  // host:port that `accept` takes.
  virtual std::optional<PortMap::Bytes> udp(const std::string& host, uint16_t port, const PortMap::Bytes& payload,
                                            const std::vector<double>& timeouts,
                                            const std::function<bool(const PortMap::Bytes&)>& accept,
                                            const PortMapAbandon* abandon) = 0;
  // Every datagram received during the search, whoever sent it, in arrival order.
  virtual std::vector<Answer> ssdp(const std::vector<Datagram>& requests, double wait,
                                   const std::optional<std::string>& localAddress,
                                   const std::optional<std::string>& preferFrom, const PortMapAbandon* abandon) = 0;
  // Throws PortMapNetworkError.
  virtual Response http(const PortMap::URL& url, const std::string& method,
                        const std::map<std::string, std::string>& headers, const std::optional<std::string>& body,
                        double timeout, const PortMapAbandon* abandon) = 0;
};

}  // namespace kelo
