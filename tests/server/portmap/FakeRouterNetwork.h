#pragma once

// A scripted home router behind the PortMapNetwork seam: PCP, NAT-PMP and a UPnP IGD whose
// answers a test sets, with every request recorded in order.
#include "server/portmap/PortMapNetwork.h"
#include "server/portmap/UPnPMessages.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kelo::testing {

class FakeRouterNetwork : public PortMapNetwork {
 public:
  enum class Pcp { answer, version0, silent };

  struct Request {
    std::string kind;  // "pcp", "pmp-address", "pmp-map", "ssdp", "http <action or path>"
    PortMap::Bytes payload;
    std::string text;
  };

  struct Entry {
    std::string client;
    uint16_t internalPort = 0;
    std::string description;
    uint32_t lease = 0;
  };

  // The router, set by the test before it runs the mapper.
  std::optional<std::string> gatewayAddress = "10.9.0.1";
  std::string local = "10.9.0.2";
  Pcp pcp = Pcp::answer;
  uint8_t pcpResult = 0;
  bool natpmp = true;
  uint16_t pmpAddressResult = 0;
  uint16_t pmpMapResult = 0;
  bool pmpMapSilent = false;
  std::string externalAddress = "1.2.3.4";
  std::optional<uint32_t> grantedLifetime;  // else the lifetime asked for
  std::optional<uint16_t> assignedPort;     // else the port suggested
  bool deletionsAnswered = true;

  // UPnP: the SSDP answers and the IGD behind the description URL.
  std::vector<Answer> ssdpAnswers;
  std::map<std::string, std::string> descriptions;  // URL text → description
  std::optional<std::string> upnpExternal = "1.2.3.4";
  std::deque<int> addFaults;  // codes answered to AddPortMapping, in order, before success
  std::map<uint16_t, Entry> entries;

  // Blocks every udp call until released (for exit-budget tests).
  bool udpBlocks = false;

  std::optional<std::string> gateway() override {
    std::lock_guard lock(mutex_);
    return gatewayAddress;
  }

  std::optional<std::string> localAddress(const std::string&) override {
    std::lock_guard lock(mutex_);
    if (local.empty()) return std::nullopt;
    return local;
  }

  std::optional<PortMap::Bytes> udp(const std::string& host, uint16_t port, const PortMap::Bytes& payload,
                                    const std::vector<double>& timeouts,
                                    const std::function<bool(const PortMap::Bytes&)>& accept,
                                    const PortMapAbandon*) override {
    std::unique_lock lock(mutex_);
    if (udpBlocks) {
      released_.wait(lock, [&] { return !udpBlocks; });
    }
    if (host != gatewayAddress || port != 5351 || timeouts != std::vector<double>{0.25, 0.5, 1.0}) return std::nullopt;
    std::optional<PortMap::Bytes> answer;
    if (payload.size() == 60 && payload[0] == 2) {
      requests.push_back({"pcp", payload, ""});
      answer = pcpAnswer(payload);
    } else if (payload.size() == 2) {
      requests.push_back({"pmp-address", payload, ""});
      if (natpmp) answer = pmpAddressAnswer();
    } else if (payload.size() == 12) {
      requests.push_back({"pmp-map", payload, ""});
      if (natpmp && !pmpMapSilent) answer = pmpMapAnswer(payload);
    }
    if (answer && isDeletion(payload) && !deletionsAnswered) answer.reset();
    if (answer && accept(*answer)) return answer;
    return std::nullopt;
  }

  std::vector<Answer> ssdp(const std::vector<Datagram>& probes, double wait, const std::optional<std::string>&,
                           const std::optional<std::string>&, const PortMapAbandon*) override {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& probe : probes) text += probe.host + " ";
    requests.push_back({"ssdp", {}, text + std::to_string(wait)});
    return ssdpAnswers;
  }

  Response http(const PortMap::URL& url, const std::string& method, const std::map<std::string, std::string>& headers,
                const std::optional<std::string>& body, double timeout, const PortMapAbandon*) override {
    std::lock_guard lock(mutex_);
    if (timeout != 5.0) throw PortMapNetworkError("unexpected timeout");
    if (method == "GET") {
      requests.push_back({"http GET", {}, url.text});
      auto it = descriptions.find(url.text);
      if (it == descriptions.end()) return {404, ""};
      return {200, it->second};
    }
    std::string soapAction = headers.count("SOAPAction") ? headers.at("SOAPAction") : "";
    std::string action = soapAction.substr(soapAction.find('#') + 1);
    action = action.substr(0, action.size() - 1);
    requests.push_back({"http " + action, {}, body.value_or("")});
    return control(action, body.value_or(""));
  }

  void block() {
    std::lock_guard lock(mutex_);
    udpBlocks = true;
  }

  void release() {
    std::lock_guard lock(mutex_);
    udpBlocks = false;
    released_.notify_all();
  }

  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& request : requests) out.push_back(request.kind);
    return out;
  }

  std::vector<Request> requests;

  static std::string argument(const std::string& body, const std::string& name) {
    return PortMap::xmlText(body, name).value_or("");
  }

 private:
  static bool isDeletion(const PortMap::Bytes& payload) {
    if (payload.size() == 60) return PortMap::be32(payload, 4) == 0;
    if (payload.size() == 12) return PortMap::be32(payload, 8) == 0;
    return false;
  }

  PortMap::Bytes pcpAnswer(const PortMap::Bytes& request) {
    if (pcp == Pcp::silent) return {};
    if (pcp == Pcp::version0) return {0, 0x81, 0, 1};
    PortMap::Bytes answer(60, 0);
    answer[0] = 2;
    answer[1] = 0x81;
    answer[3] = pcpResult;
    uint32_t asked = PortMap::be32(request, 4);
    PortMap::put32(answer, 4, asked == 0 ? 0 : grantedLifetime.value_or(asked));
    std::copy(request.begin() + 24, request.begin() + 44, answer.begin() + 24);
    PortMap::put16(answer, 42, assignedPort.value_or(PortMap::be16(request, 42)));
    auto mapped = PortMap::ipv4Mapped(externalAddress);
    std::copy(mapped.begin(), mapped.end(), answer.begin() + 44);
    return answer;
  }

  PortMap::Bytes pmpAddressAnswer() {
    PortMap::Bytes answer(12, 0);
    answer[1] = 128;
    PortMap::put16(answer, 2, pmpAddressResult);
    auto octets = PortMap::ipv4(externalAddress).value_or(std::array<uint8_t, 4>{});
    std::copy(octets.begin(), octets.end(), answer.begin() + 8);
    return answer;
  }

  PortMap::Bytes pmpMapAnswer(const PortMap::Bytes& request) {
    PortMap::Bytes answer(16, 0);
    answer[1] = static_cast<uint8_t>(128 + request[1]);
    PortMap::put16(answer, 2, pmpMapResult);
    PortMap::put16(answer, 8, PortMap::be16(request, 4));
    uint32_t asked = PortMap::be32(request, 8);
    PortMap::put16(answer, 10, asked == 0 ? 0 : assignedPort.value_or(PortMap::be16(request, 6)));
    PortMap::put32(answer, 12, asked == 0 ? 0 : grantedLifetime.value_or(asked));
    return answer;
  }

  static Response fault(int code) {
    return {500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                     "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>"};
  }

  static Response reply(const std::string& action, const std::string& values) {
    return {200, "<s:Envelope><s:Body><u:" + action + "Response>" + values + "</u:" + action +
                     "Response></s:Body></s:Envelope>"};
  }

  Response control(const std::string& action, const std::string& body) {
    if (action == "GetExternalIPAddress") {
      return reply(action, upnpExternal ? "<NewExternalIPAddress>" + *upnpExternal + "</NewExternalIPAddress>" : "");
    }
    auto port = static_cast<uint16_t>(std::stoi("0" + argument(body, "NewExternalPort")));
    if (action == "GetSpecificPortMappingEntry") {
      auto it = entries.find(port);
      if (it == entries.end()) return fault(714);
      return reply(action, "<NewInternalClient>" + it->second.client + "</NewInternalClient><NewInternalPort>" +
                               std::to_string(it->second.internalPort) +
                               "</NewInternalPort><NewPortMappingDescription>" + it->second.description +
                               "</NewPortMappingDescription>");
    }
    if (action == "AddPortMapping") {
      if (!addFaults.empty()) {
        int code = addFaults.front();
        addFaults.pop_front();
        return fault(code);
      }
      entries[port] = {argument(body, "NewInternalClient"),
                       static_cast<uint16_t>(std::stoi(argument(body, "NewInternalPort"))),
                       argument(body, "NewPortMappingDescription"),
                       static_cast<uint32_t>(std::stoul(argument(body, "NewLeaseDuration")))};
      return reply(action, "");
    }
    if (action == "DeletePortMapping") {
      if (!deletionsAnswered) return fault(501);
      if (entries.erase(port) == 0) return fault(714);
      return reply(action, "");
    }
    return fault(401);
  }

  std::mutex mutex_;
  std::condition_variable released_;
};

}  // namespace kelo::testing
