#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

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
// the signed 64-bit range. Shared by query items and Content-Length.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace kelo
