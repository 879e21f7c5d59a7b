#include "server/desktop/filters/HiddenApps.h"

#include "server/host/http/HTTPError.h"

#include <cctype>

namespace kelo {

std::string lowercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

HiddenApps::HiddenApps(const std::vector<std::string>& given) {
  patterns.push_back(builtinPattern);
  for (const auto& pattern : given) {
    auto clean = lowercased(trimmed(pattern));
    if (!clean.empty()) patterns.push_back(std::move(clean));
  }
}

HiddenApps HiddenApps::parse(const std::optional<std::string>& value) {
  std::vector<std::string> items;
  const std::string text = value.value_or("");
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    auto item = trimmed(text.substr(start, comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  if (items.size() > maxItems) {
    throw HTTPError(400, "hide names more than " + std::to_string(maxItems) + " apps");
  }
  for (const auto& item : items) {
    std::string body = item.back() == '*' ? item.substr(0, item.size() - 1) : item;
    bool ok = !body.empty();
    for (char c : body) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_');
    }
    if (!ok) {
      // Cut at a character boundary: the item may hold UTF-8.
      std::string shown;
      size_t characters = 0;
      for (size_t i = 0; i < item.size() && characters < 80; ++characters) {
        size_t length = 1;
        auto lead = static_cast<unsigned char>(item[i]);
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        shown += item.substr(i, length);
        i += length;
      }
      throw HTTPError(400, "hide: " + shown + " is not a bundle id (a trailing * matches a prefix)");
    }
  }
  return HiddenApps(items);
}

bool HiddenApps::hides(const std::optional<std::string>& bundleId) const {
  if (!bundleId) return false;
  const auto id = lowercased(*bundleId);
  for (const auto& pattern : patterns) {
    if (!pattern.empty() && pattern.back() == '*') {
      if (id.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0 && id.size() >= pattern.size() - 1) {
        return true;
      }
    } else if (pattern == id) {
      return true;
    }
  }
  return false;
}

}  // namespace kelo
