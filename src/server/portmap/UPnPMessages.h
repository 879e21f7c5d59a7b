#pragma once

#include "server/portmap/URL.h"

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::PortMap {

// The texts of UPnP IGD discovery and control: what goes out (SSDP search, SOAP envelope) and
// bounded readers for what comes back. The readers find elements by pattern, not by parsing
// XML, and every bound of a pattern is part of what they accept.

extern const std::array<std::string_view, 5> searchTargets;

struct WanService {
  std::string serviceType;
  URL controlURL;

  bool operator==(const WanService&) const = default;
};

// Lower ranks are tried first; 9 for any other type.
int serviceRank(std::string_view serviceType);

// A failed SOAP call.
class UPnPError : public std::exception {
 public:
  UPnPError(std::string action, std::optional<int> code, std::string text);

  std::string action;
  std::optional<int> code;
  std::string text;

  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }
  bool operator==(const UPnPError& other) const {
    return action == other.action && code == other.code && text == other.text;
  }

 private:
  std::string description_;
};

const std::map<int, std::string>& upnpErrors();

// One M-SEARCH datagram naming `host` (group or gateway, with ":1900") and one search target.
std::string ssdpSearch(std::string_view host, std::string_view target);

std::optional<std::string> ssdpLocation(std::string_view answer);

std::optional<std::string> xmlText(std::string_view text, std::string_view tag);
std::vector<std::string> xmlBlocks(std::string_view text, std::string_view tag);
std::string escapeXML(std::string_view text);
std::string unescapeXML(std::string_view text);

// The WAN connection services of a device description fetched from `location`, by rank. A
// service counts only when its control URL names the location's own host: a description must
// not steer the mapper's calls to other machines or to this computer's local services.
std::vector<WanService> wanServices(std::string_view description, const URL& location);

using Arguments = std::vector<std::pair<std::string, std::string>>;

std::string soapEnvelope(std::string_view serviceType, std::string_view action, const Arguments& arguments);
// The two headers of a SOAP request besides those the HTTP client always sends.
std::map<std::string, std::string> soapHeaders(std::string_view serviceType, std::string_view action);

// The values of the wanted names found in a successful answer; a UPnPError is thrown otherwise.
std::map<std::string, std::string> parseSOAP(int status, std::string_view body, std::string_view action,
                                             const std::vector<std::string>& names);

}  // namespace kelo::PortMap
