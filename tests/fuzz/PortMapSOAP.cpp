// Feeds arbitrary bytes as the router's HTTP answer to a SOAP call: the HTTP reader gives a
// response or one of its two errors, and the SOAP reader gives only the names asked for or a
// fault whose text reads as the router's error should.
#include "server/portmap/SystemPortMapNetwork.h"
#include "server/portmap/UPnPMessages.h"

#include <cstdlib>
#include <string>

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  PortMapNetwork::Response response;
  try {
    response = SystemPortMapNetwork::parseHTTPResponse(bytes);
  } catch (const PortMapNetworkError& error) {
    std::string text = error.what();
    if (text != "no HTTP header" && text != "not an HTTP response") std::abort();
    return 0;
  }
  const std::vector<std::string> names = {"NewExternalIPAddress", "NewInternalClient"};
  try {
    auto values = PortMap::parseSOAP(response.status, response.body, "GetExternalIPAddress", names);
    if (response.status != 200) std::abort();
    for (const auto& [name, value] : values) {
      if (name != names[0] && name != names[1]) std::abort();
    }
  } catch (const PortMap::UPnPError& error) {
    if (error.action != "GetExternalIPAddress" || error.text.empty()) std::abort();
    std::string expected = "UPnP GetExternalIPAddress: " + (error.code ? std::to_string(*error.code) + " " : "") + error.text;
    if (expected != error.what()) std::abort();
  }
  return 0;
}
