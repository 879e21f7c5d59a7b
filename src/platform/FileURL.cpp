#include "platform/FileURL.h"

#include <cctype>

namespace kelo::platform::FileURL {

namespace {

bool keptAsIs(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\0')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string fromPath(std::string_view path, bool dir) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (keptAsIs(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  if (dir && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

std::optional<std::string> toPath(std::string_view url) {
  if (url.size() < 5) return std::nullopt;
  for (size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != "file:"[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // A query or fragment is no part of a file's path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      int high = i + 1 < rest.size() ? hexValue(rest[i + 1]) : -1;
      int low = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    } else if (static_cast<unsigned char>(c) <= 0x20) {
      return std::nullopt;
    }
    if (c == '\0') return std::nullopt;
    path += c;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extension(std::string_view path) {
  std::string name = lastComponent(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::vector<std::string> parseURIList(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : lines(text)) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    if (toPath(line)) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> parseCopiedFiles(std::string_view text) {
  auto all = lines(text);
  std::vector<std::string> out;
  if (all.empty()) return out;
  auto verb = trimmed(all.front());
  if (verb != "copy" && verb != "cut") return out;
  for (size_t i = 1; i < all.size(); ++i) {
    auto line = trimmed(all[i]);
    if (!line.empty() && toPath(line)) out.emplace_back(line);
  }
  return out;
}

}  // namespace kelo::platform::FileURL
