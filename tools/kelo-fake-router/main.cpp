// kelo-fake-router: a home router for tests, speaking PCP and NAT-PMP on UDP 5351, SSDP, and
// a UPnP IGD (device description and SOAP control over HTTP), each answer chosen by a
// scenario file. Every request it gets is printed as one JSON line.
//
//   kelo-fake-router SCENARIO.json

#include "base/text/Json.h"
#include "server/portmap/PortMapMessages.h"
#include "server/portmap/UPnPMessages.h"

#include <arpa/inet.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kelo;
using PortMap::Bytes;

namespace {

const char* const usageText =
    "usage: kelo-fake-router SCENARIO.json\n"
    "A scripted home router for tests: PCP and NAT-PMP on UDP 5351 of \"address\", SSDP on\n"
    "239.255.255.250:1900 and on each responder's address, a UPnP IGD over HTTP on \"httpPort\".\n"
    "Scenario keys (all optional): address (10.9.0.1), external (1.2.3.4), pcp (answer |\n"
    "version0 | silent), pcpResult, natpmp (true), natpmpResult, lifetime, delay (seconds before\n"
    "every answer), upnp (true), upnpExternal, addFaults (codes answered to AddPortMapping in\n"
    "order), permanentOnly (fault 725 for a lease other than 0), deleteFault, chunked, cut,\n"
    "httpPort (5000), location, urlBase, controlURL, responders ([{address, location, urlBase,\n"
    "controlURL}]: more SSDP and HTTP responders).\n"
    "Prints every request it gets as a JSON line.\n";

std::mutex outputMutex;

void record(const Json& value) {
  std::lock_guard lock(outputMutex);
  std::printf("%s\n", value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

struct Responder {
  std::string address;
  std::string location;
  std::optional<std::string> urlBase;
  std::string controlURL;
};

struct Entry {
  std::string client;
  uint16_t internalPort = 0;
  std::string description;
  uint32_t lease = 0;
};

class FakeRouter {
 public:
  explicit FakeRouter(const Json& scenario) : s_(scenario) {
    address_ = s_.value("address", "10.9.0.1");
    external_ = s_.value("external", "1.2.3.4");
    upnpExternal_ = s_.contains("upnpExternal") ? s_["upnpExternal"] : Json(external_);
    httpPort_ = s_.value("httpPort", 5000);
    for (const auto& code : s_.value("addFaults", Json::array())) addFaults_.push_back(code.get<int>());
    auto responder = [&](const Json& r, const std::string& address) {
      std::string base = "http://" + address + ":" + std::to_string(httpPort_);
      Responder out{address, r.value("location", base + "/rootDesc.xml"), std::nullopt,
                    r.value("controlURL", std::string("/ctl/IPConn"))};
      if (r.contains("urlBase")) out.urlBase = r["urlBase"].get<std::string>();
      return out;
    };
    responders_.push_back(responder(s_, address_));
    for (const auto& r : s_.value("responders", Json::array())) {
      responders_.push_back(responder(r, r.value("address", std::string())));
    }
  }

  int run() {
    std::vector<std::thread> threads;
    int pmp = udpSocket(address_, 5351);
    if (pmp < 0) return fail("cannot bind " + address_ + ":5351");
    threads.emplace_back([this, pmp] { servePortMapping(pmp); });
    if (s_.value("upnp", true)) {
      int group = udpSocket("239.255.255.250", 1900);
      if (group < 0) return fail("cannot bind the SSDP group");
      ip_mreqn join{};
      join.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
      join.imr_address.s_addr = inet_addr(address_.c_str());
      if (::setsockopt(group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return fail("cannot join the SSDP group");
      }
      for (size_t i = 0; i < responders_.size(); ++i) {
        int unicast = udpSocket(responders_[i].address, 1900);
        int http = tcpListener(responders_[i].address, static_cast<uint16_t>(httpPort_));
        if (unicast < 0 || http < 0) return fail("cannot bind " + responders_[i].address);
        ssdpSockets_.push_back(unicast);
        threads.emplace_back([this, unicast, i] { serveSSDP(unicast, i, false); });
        threads.emplace_back([this, http, i] { serveHTTP(http, i); });
      }
      threads.emplace_back([this, group] { serveSSDP(group, 0, true); });
    }
    record({{"ready", true}});
    for (auto& thread : threads) thread.join();
    return 0;
  }

 private:
  static int fail(const std::string& message) {
    std::fprintf(stderr, "kelo-fake-router: %s\n", message.c_str());
    return 1;
  }

  static int udpSocket(const std::string& host, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(host.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
  }

  static int tcpListener(const std::string& host, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(host.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      return -1;
    }
    return fd;
  }

  static std::string text(const sockaddr_in& address) {
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer);
    return buffer;
  }

  void pause() const {
    double delay = s_.value("delay", 0.0);
    if (delay > 0) ::usleep(static_cast<useconds_t>(delay * 1e6));
  }

  void servePortMapping(int fd) {
    uint8_t buffer[1100];
    while (true) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      Bytes request(buffer, buffer + n);
      auto answer = portMappingAnswer(request, text(from));
      if (answer.empty()) continue;
      pause();
      ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  Bytes portMappingAnswer(const Bytes& request, const std::string& from) {
    Json line = {{"from", from}, {"size", request.size()}};
    if (request.size() < 2) {
      record(line);
      return {};
    }
    uint8_t version = request[0], opcode = request[1];
    std::string pcpMode = s_.value("pcp", std::string("answer"));
    if (version == 2 && request.size() >= 60) {
      uint32_t lifetime = PortMap::be32(request, 4);
      line.update({{"proto", "pcp"}, {"opcode", opcode}, {"lifetime", lifetime},
                   {"internalPort", PortMap::be16(request, 40)}, {"suggestedPort", PortMap::be16(request, 42)}});
      record(line);
      if (pcpMode == "silent") return {};
      // A router that knows only NAT-PMP answers with its version and "unsupported version".
      if (pcpMode == "version0") return {0, static_cast<uint8_t>(0x80 | opcode), 0, 1};
      Bytes answer(60, 0);
      answer[0] = 2;
      answer[1] = static_cast<uint8_t>(0x80 | opcode);
      answer[3] = static_cast<uint8_t>(s_.value("pcpResult", 0));
      PortMap::put32(answer, 4, lifetime == 0 ? 0 : s_.value("lifetime", lifetime));
      std::copy(request.begin() + 24, request.begin() + 44, answer.begin() + 24);
      uint16_t suggested = PortMap::be16(request, 42);
      PortMap::put16(answer, 42, suggested ? suggested : PortMap::be16(request, 40));
      auto mapped = PortMap::ipv4Mapped(external_);
      std::copy(mapped.begin(), mapped.end(), answer.begin() + 44);
      return answer;
    }
    if (version != 0) {
      record(line);
      return {};
    }
    bool natpmp = s_.value("natpmp", true);
    auto result = static_cast<uint16_t>(s_.value("natpmpResult", 0));
    if (opcode == 0) {
      line.update({{"proto", "natpmp"}, {"opcode", 0}});
      record(line);
      if (!natpmp) return {};
      Bytes answer(12, 0);
      answer[1] = 128;
      PortMap::put16(answer, 2, result);
      PortMap::put32(answer, 4, static_cast<uint32_t>(::time(nullptr)));
      auto octets = PortMap::ipv4(external_).value_or(std::array<uint8_t, 4>{});
      std::copy(octets.begin(), octets.end(), answer.begin() + 8);
      return answer;
    }
    if ((opcode == 1 || opcode == 2) && request.size() >= 12) {
      uint32_t lifetime = PortMap::be32(request, 8);
      line.update({{"proto", "natpmp"}, {"opcode", opcode}, {"lifetime", lifetime},
                   {"internalPort", PortMap::be16(request, 4)}, {"suggestedPort", PortMap::be16(request, 6)}});
      record(line);
      if (!natpmp) return {};
      Bytes answer(16, 0);
      answer[1] = static_cast<uint8_t>(128 + opcode);
      PortMap::put16(answer, 2, result);
      PortMap::put32(answer, 4, static_cast<uint32_t>(::time(nullptr)));
      PortMap::put16(answer, 8, PortMap::be16(request, 4));
      uint16_t suggested = PortMap::be16(request, 6);
      PortMap::put16(answer, 10, lifetime == 0 ? 0 : suggested ? suggested : PortMap::be16(request, 4));
      PortMap::put32(answer, 12, lifetime == 0 ? 0 : s_.value("lifetime", lifetime));
      return answer;
    }
    record(line);
    return {};
  }

  void serveSSDP(int fd, size_t responder, bool multicast) {
    char buffer[2048];
    while (true) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      std::string search(buffer, static_cast<size_t>(n));
      std::string target;
      if (size_t st = search.find("\r\nST:"); st != std::string::npos) {
        size_t end = search.find("\r\n", st + 2);
        target = search.substr(st + 5, end - st - 5);
        while (!target.empty() && target.front() == ' ') target.erase(0, 1);
      }
      record({{"ssdp", multicast ? "multicast" : "unicast"}, {"from", text(from)}, {"st", target},
              {"to", multicast ? std::string("239.255.255.250") : responders_[responder].address}});
      if (search.rfind("M-SEARCH", 0) != 0) continue;
      pause();
      size_t first = multicast ? 0 : responder;
      size_t last = multicast ? responders_.size() : responder + 1;
      for (size_t i = first; i < last; ++i) {
        std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target +
                             "\r\nUSN: uuid:kelo-fake-router-" + std::to_string(i) + "::" + target +
                             "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 kelo-fake-router\r\nLOCATION: " +
                             responders_[i].location + "\r\n\r\n";
        ::sendto(ssdpSockets_[i], answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  std::string description(size_t responder) const {
    const Responder& r = responders_[responder];
    auto service = [](const std::string& type, const std::string& control, const std::string& id) {
      return "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + id +
             "</serviceId><SCPDURL>/scpd.xml</SCPDURL><controlURL>" + PortMap::escapeXML(control) +
             "</controlURL><eventSubURL>/evt</eventSubURL></service>";
    };
    std::string out = "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                      "<specVersion><major>1</major><minor>0</minor></specVersion>";
    if (r.urlBase) out += "<URLBase>" + PortMap::escapeXML(*r.urlBase) + "</URLBase>";
    out += "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<friendlyName>kelo fake router</friendlyName><UDN>uuid:kelo-fake-router</UDN><deviceList>"
           "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>" +
           service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg", "WANCommonIFC1") +
           "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
           "</deviceType><serviceList>" +
           service("urn:schemas-upnp-org:service:WANIPConnection:1", r.controlURL, "WANIPConn1") +
           "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
    return out;
  }

  static std::string fault(int code, const std::string& text) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + text +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n";
  }

  static std::string reply(const std::string& type, const std::string& action, const std::string& values) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"" + type + "\">" + values + "</u:" + action +
           "Response></s:Body></s:Envelope>\r\n";
  }

  // The status and body of one SOAP call.
  std::pair<int, std::string> control(const std::string& type, const std::string& action, const std::string& body) {
    auto arg = [&](const char* name) { return PortMap::xmlText(body, name).value_or(""); };
    auto tag = [](const std::string& name, const std::string& value) {
      return "<" + name + ">" + PortMap::escapeXML(value) + "</" + name + ">";
    };
    std::lock_guard lock(stateMutex_);
    if (action == "GetExternalIPAddress") {
      return {200, reply(type, action, upnpExternal_.is_null() ? "" : tag("NewExternalIPAddress", upnpExternal_))};
    }
    if (action == "GetStatusInfo") {
      return {200, reply(type, action, tag("NewConnectionStatus", "Connected") + tag("NewLastConnectionError", "ERROR_NONE") +
                                           tag("NewUptime", "1000"))};
    }
    if (action == "GetConnectionTypeInfo") {
      return {200, reply(type, action, tag("NewConnectionType", "IP_Routed") + tag("NewPossibleConnectionTypes", "IP_Routed"))};
    }
    if (action == "GetCommonLinkProperties") {
      return {200, reply(type, action, tag("NewWANAccessType", "Ethernet") + tag("NewLayer1UpstreamMaxBitRate", "100000000") +
                                           tag("NewLayer1DownstreamMaxBitRate", "100000000") +
                                           tag("NewPhysicalLinkStatus", "Up"))};
    }
    if (action.rfind("GetTotal", 0) == 0) return {200, reply(type, action, tag("New" + action.substr(3), "0"))};
    unsigned long port = std::strtoul(arg("NewExternalPort").c_str(), nullptr, 10);
    if (action == "GetSpecificPortMappingEntry") {
      auto it = entries_.find(port);
      if (it == entries_.end()) return {500, fault(714, "NoSuchEntryInArray")};
      return {200, reply(type, action, tag("NewInternalPort", std::to_string(it->second.internalPort)) +
                                           tag("NewInternalClient", it->second.client) + tag("NewEnabled", "1") +
                                           tag("NewPortMappingDescription", it->second.description) +
                                           tag("NewLeaseDuration", std::to_string(it->second.lease)))};
    }
    if (action == "AddPortMapping") {
      if (!addFaults_.empty()) {
        int code = addFaults_.front();
        addFaults_.erase(addFaults_.begin());
        auto known = PortMap::upnpErrors().find(code);
        return {500, fault(code, known == PortMap::upnpErrors().end() ? "" : known->second)};
      }
      uint32_t lease = static_cast<uint32_t>(std::strtoul(arg("NewLeaseDuration").c_str(), nullptr, 10));
      if (s_.value("permanentOnly", false) && lease != 0) return {500, fault(725, "OnlyPermanentLeasesSupported")};
      entries_[port] = {arg("NewInternalClient"),
                        static_cast<uint16_t>(std::strtoul(arg("NewInternalPort").c_str(), nullptr, 10)),
                        arg("NewPortMappingDescription"), lease};
      return {200, reply(type, action, "")};
    }
    if (action == "DeletePortMapping") {
      if (s_.contains("deleteFault")) return {500, fault(s_["deleteFault"].get<int>(), "")};
      if (entries_.erase(port) == 0) return {500, fault(714, "NoSuchEntryInArray")};
      return {200, reply(type, action, "")};
    }
    return {500, fault(401, "Invalid Action")};
  }

  void serveHTTP(int listener, size_t responder) {
    while (true) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([this, fd, responder, from] {
        handle(fd, responder, text(from));
        ::close(fd);
      }).detach();
    }
  }

  void handle(int fd, size_t responder, const std::string& from) {
    std::string request;
    char buffer[8192];
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    while (request.size() < (1 << 20)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = request.substr(0, headEnd);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = lower.find("\r\ncontent-length:");
        wanted = headEnd + 4 + (cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 17, nullptr, 10));
      }
      if (headEnd != std::string::npos && request.size() >= wanted) break;
    }
    if (headEnd == std::string::npos) return;
    std::string head = request.substr(0, headEnd);
    std::string body = request.substr(headEnd + 4);
    std::string requestLine = head.substr(0, head.find("\r\n"));
    std::string method = requestLine.substr(0, requestLine.find(' '));
    size_t targetStart = requestLine.find(' ') + 1;
    std::string target = requestLine.substr(targetStart, requestLine.rfind(' ') - targetStart);
    Json headers = Json::object();
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers[line.substr(0, colon)] = value;
    }
    std::string soapAction = headers.value("SOAPAction", headers.value("SOAPACTION", std::string()));
    std::string type, action;
    if (size_t hash = soapAction.find('#'); hash != std::string::npos) {
      type = soapAction.substr(soapAction.front() == '"' ? 1 : 0, hash - (soapAction.front() == '"' ? 1 : 0));
      action = soapAction.substr(hash + 1);
      if (!action.empty() && action.back() == '"') action.pop_back();
    }
    Json line_ = {{"http", method}, {"target", target}, {"from", from}, {"to", responders_[responder].address},
                  {"headers", headers}};
    if (!action.empty()) line_["action"] = action;
    if (action == "AddPortMapping") {
      for (const char* name : {"NewExternalPort", "NewInternalClient", "NewLeaseDuration", "NewPortMappingDescription"}) {
        line_[name] = PortMap::xmlText(body, name).value_or("");
      }
    }
    record(line_);
    pause();
    int status = 404;
    std::string content;
    if (method == "GET" && target == "/rootDesc.xml") {
      status = 200;
      content = description(responder);
    } else if (method == "POST" && !action.empty()) {
      std::tie(status, content) = control(type, action, body);
    }
    std::string statusText = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Not Found";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText +
                      "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n";
    if (s_.value("chunked", false)) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < content.size(); at += 100) {
        std::string piece = content.substr(at, 100);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        out += std::string(size) + "\r\n" + piece + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
    }
    if (s_.value("cut", false)) out = out.substr(0, out.find("\r\n") + 2);
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  Json s_;
  std::string address_;
  std::string external_;
  Json upnpExternal_;
  int httpPort_ = 5000;
  std::vector<Responder> responders_;
  std::vector<int> ssdpSockets_;
  std::mutex stateMutex_;
  std::vector<int> addFaults_;
  std::map<unsigned long, Entry> entries_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(usageText, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(usageText, stderr);
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  Json scenario = parseJson(text.str());
  if (!file || scenario.is_discarded() || !scenario.is_object()) {
    std::fprintf(stderr, "kelo-fake-router: %s is not a JSON object\n", argv[1]);
    std::fputs(usageText, stderr);
    return 2;
  }
  return FakeRouter(scenario).run();
}
