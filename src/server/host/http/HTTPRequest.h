#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// A paired phone or browser; defined by the accounts subsystem. The HTTP layer and the
// dispatcher only test a request's device for presence and pass it on.
struct RemoteDevice;

// One request as the HTTP layer read it (or as the link bridge built it).
struct HTTPRequest {
  std::string method;  // upper case
  std::string path;    // percent-decoded, without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case, values trimmed
  std::string body;
  // The paired device that sent a request over the link; null for a local request.
  std::shared_ptr<const RemoteDevice> remote;

  bool isLocal() const { return remote == nullptr; }

  // The query item `name` as a signed 64-bit decimal integer; nullopt when the item is absent
  // or empty. Any other value fails with HTTPError 400 "<name> must be an integer".
  std::optional<int64_t> integer(const std::string& name) const;
};

// Reads text as a decimal integer: an optional leading "+" or "-", then digits only, within
// the signed 64-bit range. For query items.
std::optional<int64_t> parseDecimal(std::string_view text);

// A request's body length from the values of all its Content-Length lines, as RFC 9112
// reads them: each value (and each member of a comma list in one) is digits only, within
// the signed 64-bit range, and all are the same number. Nothing for anything else: a sign,
// white space inside, hex, an exponent, an empty member, two different numbers.
std::optional<int64_t> parseContentLength(const std::vector<std::string_view>& values);

}  // namespace kelo
