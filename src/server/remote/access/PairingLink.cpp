#include "server/remote/access/PairingLink.h"

#include "server/host/routes/Router.h"

#include <charconv>

namespace kelo {

namespace {

constexpr std::string_view prefix = "kelodesk://pair?";

std::string encoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PairingLink::query(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "&") + item.first + "=" + encoded(item.second);
  return out;
}

std::string PairingLink::toBase64Url(std::string_view base64) {
  std::string out;
  for (char c : base64) {
    if (c == '=') continue;
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

std::string PairingLink::fromBase64Url(std::string_view base64url) {
  std::string out;
  for (char c : base64url) out += c == '-' ? '+' : c == '_' ? '/' : c;
  while (out.size() % 4) out += '=';
  return out;
}

std::string PairingLink::text() const {
  std::vector<std::pair<std::string, std::string>> items{{"v", "2"},           {"id", serverId}, {"n", name},
                                                         {"fp", fingerprint},   {"l", linkId},    {"lk", linkKey},
                                                         {"ls", linkSig}};
  if (port) items.emplace_back("lp", std::to_string(*port));
  std::string joined;
  for (const auto& address : addresses) joined += (joined.empty() ? "" : ",") + address;
  if (!addresses.empty()) items.emplace_back("a", joined);
  items.emplace_back("c", code);
  return std::string(prefix) + query(items);
}

std::optional<PairingLink> PairingLink::parse(std::string_view text) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto items = Router::queryItems(text.substr(prefix.size()));
  auto take = [&](const char* name, std::string& into) {
    auto found = items.find(name);
    if (found == items.end()) return false;
    into = found->second;
    return true;
  };
  std::string version;
  PairingLink link;
  if (!take("v", version) || version != "2") return std::nullopt;
  if (!take("id", link.serverId) || !take("n", link.name) || !take("fp", link.fingerprint) ||
      !take("l", link.linkId) || !take("lk", link.linkKey) || !take("ls", link.linkSig) || !take("c", link.code))
    return std::nullopt;
  std::string port;
  if (take("lp", port)) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || port.empty() || value > 65535) return std::nullopt;
    link.port = static_cast<uint16_t>(value);
  }
  std::string addresses;
  if (take("a", addresses)) {
    size_t at = 0;
    while (true) {
      size_t comma = addresses.find(',', at);
      std::string address = addresses.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (address.empty()) return std::nullopt;
      link.addresses.push_back(address);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return link;
}

}  // namespace kelo
