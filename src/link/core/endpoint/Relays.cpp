#include "link/core/endpoint/Relays.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "link/core/endpoint/AddrParse.h"
#include "link/core/LinkError.h"

namespace kk_link::endpoint {

namespace {

struct Url {
  std::string scheme, host, port, path, query, fragment;
  bool hasQuery = false, hasFragment = false;
};

// The subset of URL syntax relay addresses use; the error is the reason text.
std::optional<std::string> parseUrl(std::string_view t, Url& u) {
  size_t i = 0;
  if (t.empty() || !std::isalpha(uint8_t(t[0]))) return "relative URL without a base";
  while (i < t.size() && (std::isalnum(uint8_t(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  if (i >= t.size() || t[i] != ':') return "relative URL without a base";
  u.scheme = std::string(t.substr(0, i));
  for (auto& c : u.scheme) c = char(std::tolower(uint8_t(c)));
  if (t.substr(i, 3) != "://") return "relative URL without a base";
  i += 3;
  size_t end = t.find_first_of("/?#", i);
  std::string_view authority = t.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  if (authority.find('@') != std::string_view::npos) return "user information is not allowed";
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "invalid IPv6 address";
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return "invalid IPv6 address";
      port = authority.substr(close + 2);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return "empty host";
  for (char c : host)
    if (uint8_t(c) <= 0x20 || c == '%' || c == '\\' || c == '<' || c == '>' || c == '^' || c == '|')
      return "invalid domain character";
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(uint8_t(c)); }) || port.size() > 5 ||
        std::stoul(std::string(port)) > 65535)
      return "invalid port number";
  }
  u.host = std::string(host);
  for (auto& c : u.host) c = char(std::tolower(uint8_t(c)));
  u.port = std::string(port);
  if (end == std::string_view::npos) {
    u.path = "/";
    return std::nullopt;
  }
  std::string_view rest = t.substr(end);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = rest.empty() ? "/" : std::string(rest);
  for (char c : u.path + u.query + u.fragment)
    if (uint8_t(c) < 0x20 || c == ' ') return "invalid character in URL";
  return std::nullopt;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) && std::isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string redact_relay_url(std::string_view text) {
  std::string out(text);
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t i = q + 1;
  while (i < out.size() && out[i] != '#') {
    size_t amp = out.find_first_of("&#", i);
    size_t end = amp == std::string::npos ? out.size() : amp;
    std::string_view pair(out.data() + i, end - i);
    // The name is read as the parser reads it, so "tok%65n=…" is a token too.
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && formDecode(pair.substr(0, eq)) == "token") {
      out.replace(i + eq + 1, end - i - eq - 1, "REDACTED");
      end = i + eq + 1 + 8;
    }
    if (end >= out.size() || out[end] == '#') break;
    i = end + 1;
  }
  return out;
}

std::vector<RelayEntry> parse_relay_configs(const std::vector<std::string>& relays) {
  std::vector<RelayEntry> out;
  for (const auto& text : relays) {
    Url u;
    if (auto reason = parseUrl(text, u))
      throw error::invalid("relay " + redact_relay_url(text) + ": " + *reason);
    RelayEntry e;
    e.url = u.scheme + "://" + u.host + (u.port.empty() ? "" : ":" + u.port) + u.path +
            (u.hasFragment ? "#" + u.fragment : "");
    if (u.hasQuery) {
      std::string_view q(u.query);
      while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        size_t eq = pair.find('=');
        std::string name = formDecode(pair.substr(0, eq));
        if (name == "token") {
          std::string value = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
          if (!value.empty()) e.token = value;
          break;
        }
        if (amp == std::string_view::npos) break;
        q = q.substr(amp + 1);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> parse_relays(const std::vector<std::string>& relays) {
  std::vector<std::string> out;
  for (auto& e : parse_relay_configs(relays)) out.push_back(e.url);
  return out;
}

std::optional<std::vector<RelayConfig>> relay_map(const std::vector<std::string>& relays) {
  auto entries = parse_relay_configs(relays);
  if (entries.empty()) return std::nullopt;
  std::map<std::string, RelayConfig> byUrl;
  for (auto& e : entries) byUrl[e.url] = RelayConfig{e.url, e.token, 7842};
  std::vector<RelayConfig> out;
  for (auto& [url, c] : byUrl) out.push_back(c);
  return out;
}

std::vector<asio::ip::udp::endpoint> parse_addrs(const std::vector<std::string>& addrs) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& a : addrs) {
    auto ep = parse_socket_addr(a);
    if (!ep) throw error::invalid("address " + a + ": not ip:port");
    out.push_back(*ep);
  }
  return out;
}

}  // namespace kk_link::endpoint
