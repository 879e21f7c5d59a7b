#include "server/remote/LinkOptions.h"

#include <charconv>

namespace kelo {

namespace {

std::optional<uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Blanks and tabs only: a line break in a value is kept for the consumer to refuse.
std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Pieces between commas, empty ones dropped before trimming.
std::vector<std::string> commaPieces(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) pieces.push_back(trim(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return pieces;
}

std::vector<std::string> nonBlankPieces(const std::string& text) {
  std::vector<std::string> out;
  for (auto& piece : commaPieces(text))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

}  // namespace

LinkOptions LinkOptions::fromEnvironment(const Environment& environment) {
  LinkOptions options;
  if (auto v = environmentValue(environment, "KELO_LINK_PORT"))
    if (auto port = parsePort(*v)) options.port = *port;
  if (auto v = environmentValue(environment, "KELO_LINK_RELAYS"); v && *v != "off") options.relays = nonBlankPieces(*v);
  if (auto v = environmentValue(environment, "KELO_LINK_BIND"); v && !v->empty()) options.bindAddresses = commaPieces(*v);
  if (auto v = environmentValue(environment, "KELO_LINK_TRACE"); v && !v->empty() && *v != "off") options.traceDirectory = *v;
  if (auto v = environmentValue(environment, "KELO_LINK_RTC_PORT")) {
    if (*v == "off")
      options.rtc = false;
    else
      options.rtcPort = parsePort(*v);
  }
  if (auto v = environmentValue(environment, "KELO_LINK_STUN"); v && *v != "off") options.stunServers = nonBlankPieces(*v);
  return options;
}

std::string relayForDisplay(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace kelo
