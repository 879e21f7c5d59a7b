#include "server/portmap/UPnPMessages.h"

#include "server/portmap/UnicodeText.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kelo::PortMap {
namespace {

constexpr size_t answerMax = 8192;
constexpr size_t documentMax = 262144;

const std::array<std::string_view, 3> wanServiceTypes = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An optional sign, then decimal digits only.
std::optional<int> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string describe(const std::string& action, std::optional<int> code, const std::string& text) {
  std::string out = "UPnP " + action + ": ";
  if (code) out += std::to_string(*code) + " ";
  return out + text;
}

}  // namespace

const std::array<std::string_view, 5> searchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

int serviceRank(std::string_view serviceType) {
  for (size_t i = 0; i < wanServiceTypes.size(); ++i) {
    if (serviceType == wanServiceTypes[i]) return static_cast<int>(i);
  }
  return 9;
}

UPnPError::UPnPError(std::string action_, std::optional<int> code_, std::string text_)
    : action(std::move(action_)), code(code_), text(std::move(text_)),
      description_(describe(action, code, text)) {}

const std::map<int, std::string>& upnpErrors() {
  static const std::map<int, std::string> errors = {
      {401, "invalid action"},
      {402, "invalid args"},
      {501, "action failed"},
      {606, "action not authorized"},
      {714, "no such entry in array"},
      {718, "conflict in mapping entry"},
      {724, "same port values required"},
      {725, "only permanent leases supported"},
      {727, "external port only supports wildcard"},
      {728, "no port maps available"},
      {729, "conflict with other mechanisms"},
  };
  return errors;
}

std::string ssdpSearch(std::string_view host, std::string_view target) {
  std::string out = "M-SEARCH * HTTP/1.1\r\n";
  out += "HOST: " + std::string(host) + "\r\n";
  out += "MAN: \"ssdp:discover\"\r\n";
  out += "MX: 2\r\n";
  out += "ST: " + std::string(target) + "\r\n\r\n";
  return out;
}

std::optional<std::string> ssdpLocation(std::string_view answer) {
  std::string head = firstCodePoints(answer, answerMax);
  std::string_view rest = head;
  bool first = true;
  while (!rest.empty() || first) {
    size_t newline = rest.find('\n');
    std::string line = trimUnicodeSpace(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (first) {
      first = false;
      std::string upper(line);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper.rfind("HTTP/1.", 0) != 0 || upper.find(" 200") == std::string::npos) return std::nullopt;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lower(trimBlanks(std::string_view(line).substr(0, colon))) != "location") continue;
    std::string value(trimBlanks(std::string_view(line).substr(colon + 1)));
    if (lower(value).rfind("http://", 0) == 0) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<WanService> wanServices(std::string_view description, const URL& location) {
  std::string document = firstCodePoints(description, documentMax);
  URL base = location;
  if (auto urlBase = xmlText(document, "URLBase")) {
    if (auto parsed = URL::parse(*urlBase)) base = *parsed;
  }
  std::vector<WanService> services;
  std::set<std::string> controls;
  for (const std::string& block : xmlBlocks(document, "service")) {
    auto type = xmlText(block, "serviceType");
    if (!type || serviceRank(*type) > 2) continue;
    auto control = xmlText(block, "controlURL");
    if (!control) continue;
    auto url = URL::resolve(*control, base);
    if (!url || url->scheme != "http" || url->host != location.host) continue;
    if (controls.insert(url->compose()).second) services.push_back({*type, *url});
  }
  std::stable_sort(services.begin(), services.end(), [](const WanService& a, const WanService& b) {
    return serviceRank(a.serviceType) < serviceRank(b.serviceType);
  });
  return services;
}

std::string soapEnvelope(std::string_view serviceType, std::string_view action, const Arguments& arguments) {
  std::string out = "<?xml version=\"1.0\"?>\r\n";
  out += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  out += "<s:Body>";
  out += "<u:" + std::string(action) + " xmlns:u=\"" + escapeXML(serviceType) + "\">";
  for (const auto& [name, value] : arguments) out += "<" + name + ">" + escapeXML(value) + "</" + name + ">";
  out += "</u:" + std::string(action) + ">";
  out += "</s:Body></s:Envelope>\r\n";
  return out;
}

std::map<std::string, std::string> soapHeaders(std::string_view serviceType, std::string_view action) {
  return {
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", "\"" + std::string(serviceType) + "#" + std::string(action) + "\""},
  };
}

std::map<std::string, std::string> parseSOAP(int status, std::string_view body, std::string_view action,
                                             const std::vector<std::string>& names) {
  std::string text = firstCodePoints(body, documentMax);
  if (status == 200 && text.find(std::string(action) + "Response") != std::string::npos) {
    std::map<std::string, std::string> values;
    for (const std::string& name : names) {
      if (auto value = xmlText(text, name)) values[name] = *value;
    }
    return values;
  }
  std::optional<int> code;
  if (auto codeText = xmlText(text, "errorCode")) code = decimal(*codeText);
  std::string message;
  if (auto description = xmlText(text, "errorDescription"); description && !description->empty()) {
    message = *description;
  } else if (code && upnpErrors().count(*code)) {
    message = upnpErrors().at(*code);
  } else {
    message = "HTTP " + std::to_string(status);
  }
  throw UPnPError(std::string(action), code, message);
}

}  // namespace kelo::PortMap
