#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

// The WebRTC signalling of kelo-link-client over plain HTTP/1.1: serve answers POST /rtc/offer,
// rtc-call posts its offer there.

struct SignalAnswer {
  int status = 200;
  std::string body;  // JSON
};

// Answers on its own thread, one request per connection. `handle` gets the offer body and the
// client's IP address.
class SignalServer {
 public:
  using Handler = std::function<SignalAnswer(const std::string& body, const std::string& sourceIp)>;
  // "IP:PORT"; port 0 picks one. Throws std::runtime_error.
  SignalServer(const std::string& address, Handler handle);
  ~SignalServer();
  uint16_t port() const { return port_; }

 private:
  void serve();
  void answer(int fd, const std::string& sourceIp);

  Handler handle_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// POSTs `body` to an http:// URL; the status and body of the reply. Throws std::runtime_error.
SignalAnswer postSignal(const std::string& url, const std::string& body, int timeoutMs);
