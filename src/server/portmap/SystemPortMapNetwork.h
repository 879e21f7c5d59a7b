#pragma once

#include "server/portmap/PortMapNetwork.h"

#include <netinet/in.h>

namespace kelo {

// PortMapNetwork on the kernel's sockets. Holds no state: every call opens and closes its own
// socket, so one value serves several mappers at once.
class SystemPortMapNetwork : public PortMapNetwork {
 public:
  std::optional<std::string> gateway() override;
  std::optional<std::string> localAddress(const std::string& towards) override;
  std::optional<PortMap::Bytes> udp(const std::string& host, uint16_t port, const PortMap::Bytes& payload,
                                    const std::vector<double>& timeouts,
                                    const std::function<bool(const PortMap::Bytes&)>& accept,
                                    const PortMapAbandon* abandon) override;
  std::vector<Answer> ssdp(const std::vector<Datagram>& requests, double wait,
                           const std::optional<std::string>& localAddress, const std::optional<std::string>& preferFrom,
                           const PortMapAbandon* abandon) override;
  Response http(const PortMap::URL& url, const std::string& method, const std::map<std::string, std::string>& headers,
                const std::optional<std::string>& body, double timeout, const PortMapAbandon* abandon) override;

  // The default route of a /proc/net/route table with the lowest metric.
  static std::optional<std::string> defaultGateway(std::string_view routeTable);
  static Response parseHTTPResponse(std::string_view bytes);
  static std::optional<sockaddr_in> inetAddr(const std::string& host, uint16_t port);
  static std::string string(const in_addr& address);
  // Whether `fd` became ready for `events` before `until` (uptime seconds) and before
  // `abandon` was abandoned.
  static bool wait(int fd, short events, double until, const PortMapAbandon* abandon = nullptr);
  // The request target of a URL: the path as written ("/" when empty), "?" and the query.
  // Nothing when it holds a blank or a control character.
  static std::optional<std::string> requestTarget(const PortMap::URL& url);

 protected:
  // A device on the LAN chooses the URLs the mapper calls, so hosts that would reach this
  // computer's own services are refused: loopback, link-local, 0.0.0.0/8 and its own addresses.
  virtual bool refusedHost(const std::string& host);
};

}  // namespace kelo
