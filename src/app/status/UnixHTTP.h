#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// The app's client of the service's HTTP/1.1 interface: one blocking request per connection,
// the answer read until the service closes it.
namespace UnixHTTP {

struct Response {
  int status = 0;
  std::string body;
  bool operator==(const Response&) const = default;
};

// `timeout` bounds each read and write, not the whole exchange. Throws AppError.
Response request(const std::string& socketPath, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, double timeout);

// The status and body of a whole answer; header fields are not read. Throws AppError.
Response parse(std::string_view answer);

}  // namespace UnixHTTP
}  // namespace kelo
