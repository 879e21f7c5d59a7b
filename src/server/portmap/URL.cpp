#include "server/portmap/URL.h"

#include <cctype>

namespace kelo::PortMap {
namespace {

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Splits an authority into host and port; false when the port is not a 16-bit number.
bool splitAuthority(std::string_view authority, std::string& host, std::optional<uint16_t>& port) {
  size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  size_t colon = std::string_view::npos;
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = hostPort.rfind(':');
  }
  host = std::string(hostPort.substr(0, colon));
  port.reset();
  if (colon == std::string_view::npos) return true;
  std::string_view digits = hostPort.substr(colon + 1);
  if (digits.empty()) return true;
  if (digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

std::string removeDotSegments(std::string_view input) {
  std::string output;
  std::string in(input);
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      size_t slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      output += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return output;
}

}  // namespace

std::optional<URL> URL::parseReference(std::string_view text) {
  URL url;
  url.text = std::string(text);
  std::string_view rest = text;
  size_t colon = rest.find(':');
  size_t firstDelimiter = rest.find_first_of("/?#");
  // A first segment with a colon that is no valid scheme is read as a path.
  if (colon != std::string_view::npos && (firstDelimiter == std::string_view::npos || colon < firstDelimiter) &&
      validScheme(rest.substr(0, colon))) {
    std::string_view scheme = rest.substr(0, colon);
    std::string lower(scheme);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    url.scheme = lower;
    rest.remove_prefix(colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (!splitAuthority(authority, url.host, url.port)) return std::nullopt;
    url.authority = std::string(authority);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  return url;
}

std::optional<URL> URL::parse(std::string_view text) {
  auto url = parseReference(text);
  if (!url || !url->scheme) return std::nullopt;
  return url;
}

std::optional<URL> URL::resolve(std::string_view referenceText, const URL& base) {
  auto reference = parseReference(referenceText);
  if (!reference || !base.scheme) return std::nullopt;
  URL target;
  if (reference->scheme) {
    target = *reference;
    target.path = removeDotSegments(reference->path);
  } else {
    if (reference->authority) {
      target.authority = reference->authority;
      target.host = reference->host;
      target.port = reference->port;
      target.path = removeDotSegments(reference->path);
      target.query = reference->query;
    } else {
      if (reference->path.empty()) {
        target.path = base.path;
        target.query = reference->query ? reference->query : base.query;
      } else {
        if (reference->path[0] == '/') {
          target.path = removeDotSegments(reference->path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + reference->path;
          } else {
            size_t slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + reference->path;
          }
          target.path = removeDotSegments(merged);
        }
        target.query = reference->query;
      }
      target.authority = base.authority;
      target.host = base.host;
      target.port = base.port;
    }
    target.scheme = base.scheme;
  }
  target.fragment = reference->fragment;
  target.text = target.compose();
  return target;
}

std::string URL::compose() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace kelo::PortMap
