// The UPnP IGD side of the port mapper: discovery of the router's WAN connection services, the
// external address, the choice of an external port and the mapping's deletion.
#include "server/portmap/PortMapper.h"

#include "base/text/Encoding.h"

#include <algorithm>

namespace kelo {
namespace {

constexpr uint16_t ssdpPort = 1900;
const char* const ssdpGroup = "239.255.255.250";
constexpr double searchWait = 2.0;
constexpr double httpTimeout = 5.0;
constexpr size_t candidateCount = 7;

PortMap::Bytes bytesOf(const std::string& text) { return PortMap::Bytes(text.begin(), text.end()); }

std::optional<uint16_t> port16(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::vector<PortMap::WanService> PortMapper::discover(PortMapNetwork& net, const std::optional<std::string>& gateway,
                                                      const std::optional<std::string>& local,
                                                      const PortMapAbandon* abandon) {
  std::vector<PortMapNetwork::Datagram> probes;
  for (std::string_view target : PortMap::searchTargets) {
    if (gateway) probes.push_back({*gateway, ssdpPort, bytesOf(PortMap::ssdpSearch(*gateway + ":1900", target))});
    probes.push_back({ssdpGroup, ssdpPort, bytesOf(PortMap::ssdpSearch(std::string(ssdpGroup) + ":1900", target))});
  }
  std::vector<std::string> locations;
  for (const auto& answer : net.ssdp(probes, searchWait, local, gateway, abandon)) {
    auto location = PortMap::ssdpLocation(answer.text);
    if (!location || std::find(locations.begin(), locations.end(), *location) != locations.end()) continue;
    // Any device on the LAN may answer a search: only a description served by the answering
    // device itself counts, so none can point the mapper at another machine.
    auto url = PortMap::URL::parse(*location);
    if (!url || url->host != answer.from) continue;
    if (gateway && answer.from == *gateway) {
      locations.insert(locations.begin(), *location);
    } else {
      locations.push_back(*location);
    }
  }
  std::vector<PortMap::WanService> services;
  for (const std::string& location : locations) {
    auto url = PortMap::URL::parse(location);
    if (!url) continue;
    PortMapNetwork::Response response;
    try {
      response = net.http(*url, "GET", {}, std::nullopt, httpTimeout, abandon);
    } catch (const PortMapNetworkError&) {
      continue;
    }
    if (response.status != 200) continue;
    for (auto& service : PortMap::wanServices(response.body, *url)) {
      if (std::find(services.begin(), services.end(), service) == services.end()) services.push_back(service);
    }
  }
  return services;
}

std::string PortMapper::protoWord() const { return proto_ == PortMap::Proto::udp ? "UDP" : "TCP"; }

std::map<std::string, std::string> PortMapper::soap(const PortMap::WanService& service, const std::string& action,
                                                    const PortMap::Arguments& arguments,
                                                    const std::vector<std::string>& wanted) {
  auto response = net_->http(service.controlURL, "POST", PortMap::soapHeaders(service.serviceType, action),
                             PortMap::soapEnvelope(service.serviceType, action, arguments), httpTimeout, probe_);
  return PortMap::parseSOAP(response.status, response.body, action, wanted);
}

PortMapper::Outcome PortMapper::tryUPnP(const std::optional<std::string>& gateway,
                                        const std::optional<std::string>& local) {
  if (!services_ || services_->empty()) {
    services_.reset();
    return OutNone{};
  }
  std::optional<std::string> failure;
  const std::vector<PortMap::WanService> services = *services_;
  for (const auto& service : services) {
    const std::string& host = service.controlURL.host;
    std::optional<std::string> internal;
    if (gateway && host == *gateway && local) {
      internal = local;
    } else {
      internal = net_->localAddress(host);
    }
    if (!internal) continue;

    std::string external;
    try {
      auto values = soap(service, "GetExternalIPAddress", {}, {"NewExternalIPAddress"});
      if (auto it = values.find("NewExternalIPAddress"); it != values.end()) external = it->second;
    } catch (const std::exception& error) {
      failure = error.what();
      continue;
    }

    auto addressClass = PortMap::classify(external);
    if (addressClass == PortMap::AddressClass::unspecified) continue;
    if (auto unreachable = reachability(Method::upnp, external)) return *unreachable;
    try {
      auto [port, lease] = upnpMap(service, *internal);
      return OutMapped{Mapping{Method::upnp, external, port, *internal, lease}, service};
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  services_.reset();
  if (failure) return OutFailed{Method::upnp, *failure};
  return OutNone{};
}

std::optional<PortMapper::Entry> PortMapper::entry(const PortMap::WanService& service, uint16_t port) {
  std::map<std::string, std::string> values;
  try {
    values = soap(service, "GetSpecificPortMappingEntry",
                  {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", protoWord()}},
                  {"NewInternalClient", "NewInternalPort", "NewPortMappingDescription"});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Entry found;
  found.client = values["NewInternalClient"];
  found.internalPort = port16(values["NewInternalPort"]).value_or(0);
  found.description = values["NewPortMappingDescription"];
  return found;
}

std::pair<uint16_t, uint32_t> PortMapper::upnpMap(const PortMap::WanService& service, const std::string& internal) {
  bool renewing = current_ && current_->mapping.method == Method::upnp && current_->service == service;
  std::vector<uint16_t> candidates = {renewing ? current_->mapping.externalPort : preferredPort_};
  uint32_t lease = renewing ? current_->mapping.lifetime : lifetime_;
  if (candidates[0] != internalPort_) candidates.push_back(internalPort_);
  while (candidates.size() < candidateCount) {
    auto port = static_cast<uint16_t>(10000 + static_cast<int>(random_() * 55000));
    if (std::find(candidates.begin(), candidates.end(), port) == candidates.end()) candidates.push_back(port);
  }

  PortMap::UPnPError failure("AddPortMapping", std::nullopt, "no external port could be mapped");
  for (size_t i = 0; i < candidates.size();) {
    uint16_t candidate = candidates[i];
    if (auto existing = entry(service, candidate)) {
      if (existing->client != internal || existing->internalPort != internalPort_) {
        // The router's texts go into the log escaped: they come from the network.
        log("port mapping: external port " + std::to_string(candidate) + " is taken by " +
            escapeForLog(existing->client) + ":" + std::to_string(existing->internalPort) + " (" +
            escapeForLog(existing->description) + ")");
        ++i;
        continue;
      }
    }
    try {
      soap(service, "AddPortMapping",
           {{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(candidate)},
            {"NewProtocol", protoWord()},
            {"NewInternalPort", std::to_string(internalPort_)},
            {"NewInternalClient", internal},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", description_},
            {"NewLeaseDuration", std::to_string(lease)}},
           {});
      return {candidate, lease};
    } catch (const PortMap::UPnPError& fault) {
      failure = fault;
      if (!fault.code) throw;
      switch (*fault.code) {
        case 501:
        case 718:
        case 729:
          ++i;
          break;
        case 724:
          if (candidate == internalPort_) throw;
          candidates.resize(i + 1);
          candidates.push_back(internalPort_);
          ++i;
          break;
        case 725:
          if (lease == 0) throw;
          lease = 0;
          break;
        default:
          throw;
      }
    }
  }
  throw failure;
}

bool PortMapper::deleteUPnP(const PortMap::WanService& service, uint16_t externalPort) {
  try {
    soap(service, "DeletePortMapping",
         {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", protoWord()}}, {});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kelo
