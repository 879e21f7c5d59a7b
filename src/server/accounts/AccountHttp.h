#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

// One request to the account server.
struct AccountHttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  double timeout = 15;  // seconds for the whole request
};

struct AccountHttpAnswer {
  int64_t status = 0;
  std::string body;
};

// The carrier of every account-server request. A request that gets no HTTP answer (no
// connection, a time-out, a stop) throws AccountHttp::TransportError.
class AccountHttp {
 public:
  struct TransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  virtual ~AccountHttp() = default;
  virtual AccountHttpAnswer send(const AccountHttpRequest& request) = 0;
};

// libcurl, an easy handle per request, checked against the system's CA bundle or the one
// file of CA certificates it is given (tests use their own CA this way).
class CurlAccountHttp final : public AccountHttp {
 public:
  explicit CurlAccountHttp(std::string caFile = "");
  AccountHttpAnswer send(const AccountHttpRequest& request) override;
  // Ends the requests on their way and refuses new ones, for a service that is stopping.
  void stop() { stopped_ = true; }

  // The process's carrier on the system's CA bundle.
  static CurlAccountHttp& shared();

 private:
  const std::string caFile_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kelo
