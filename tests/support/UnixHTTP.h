#pragma once

#include <optional>
#include <string>

namespace kelo {

// A client connection to an HTTP server on a Unix-domain socket, as curl --unix-socket makes
// one. Every read is bounded by a time limit, a guard against a hanging test.
class UnixHTTPConnection {
 public:
  // Throws std::runtime_error when nobody listens at `socketPath`.
  explicit UnixHTTPConnection(const std::string& socketPath);
  ~UnixHTTPConnection();
  UnixHTTPConnection(const UnixHTTPConnection&) = delete;
  UnixHTTPConnection& operator=(const UnixHTTPConnection&) = delete;

  void send(const std::string& method, const std::string& target, const std::string& body = "");
  // The status code of the reply head, or 0 when the head did not arrive in time. `head`
  // receives the head's text.
  int readHead(std::string* head = nullptr, int limitMillis = 10'000);
  // The next body line with its line feed; none at the end or when none came in time.
  std::optional<std::string> readLine(int limitMillis = 10'000);
  // The rest of the body until the server closes.
  std::string readToEnd(int limitMillis = 10'000);
  void close();

 private:
  bool fill(int limitMillis);

  int fd_ = -1;
  std::string buffer_;
};

struct UnixHTTPReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One whole request and its reply.
UnixHTTPReply unixHTTP(const std::string& socketPath, const std::string& method, const std::string& target,
                       const std::string& body = "");

}  // namespace kelo
