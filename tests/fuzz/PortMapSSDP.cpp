// Feeds arbitrary text to the SSDP answer reader and, read as a device description, to the
// WAN service reader: a location is an http URL taken from the text, and every service is a
// known WAN type on the location's own host, listed once, by rank.
#include "server/host/http/RequestTarget.h"
#include "server/portmap/UPnPMessages.h"

#include <algorithm>
#include <cstdlib>
#include <string>

using namespace kelo::PortMap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto location = ssdpLocation(text)) {
    std::string lower = *location;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The answer is read as UTF-8 with invalid sequences replaced.
    if (lower.rfind("http://", 0) != 0 || kelo::repairUTF8(text).find(*location) == std::string::npos) std::abort();
  }
  auto location = *URL::parse("http://10.9.0.1:5000/rootDesc.xml");
  auto services = wanServices(text, location);
  for (size_t i = 0; i < services.size(); ++i) {
    const auto& service = services[i];
    if (serviceRank(service.serviceType) > 2 || service.controlURL.scheme != "http" ||
        service.controlURL.host != location.host) {
      std::abort();
    }
    if (i > 0 && serviceRank(services[i - 1].serviceType) > serviceRank(service.serviceType)) std::abort();
    for (size_t j = 0; j < i; ++j) {
      if (services[j].controlURL == service.controlURL) std::abort();
    }
  }
  return 0;
}
