#pragma once

#include <map>
#include <optional>
#include <string>

namespace kelo::testing {

// A client end of a Unix socket: connects, sends a request and reads a multipart stream
// reply (the "frame" boundary parts the service writes) part by part. Header names are kept
// as sent.
class MultipartReader {
 public:
  struct Head {
    int status = 0;
    std::map<std::string, std::string> headers;
  };
  struct Part {
    std::map<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& name) const;
  };

  // Connects to the socket; throws std::runtime_error when it cannot.
  explicit MultipartReader(const std::string& socketPath);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  bool send(const std::string& bytes);
  // "GET <target> HTTP/1.1" with a Host header.
  bool get(const std::string& target);
  // The status line and headers; none when the stream ends first or they are malformed.
  std::optional<Head> readHead();
  // The next part; none at the end of the stream or on a malformed part.
  std::optional<Part> next();
  // Everything up to the end of the stream.
  std::string rest();
  void close();

  // One complete request on a fresh connection: the status and the body read to the end.
  static std::pair<int, std::string> exchange(const std::string& socketPath, const std::string& request);

 private:
  bool fill();
  std::optional<std::string> line();
  std::optional<std::string> take(size_t count);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace kelo::testing
