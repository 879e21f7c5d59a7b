#include "platform/x11/clipboard/X11SelectionReader.h"

#include "base/text/Unicode.h"
#include "platform/FileURL.h"

#include <algorithm>

namespace kelo::platform {

namespace {

const char* const textTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"};
constexpr const char* passwordHint = "x-kde-passwordManagerHint";

bool offers(const std::vector<std::string>& targets, const std::string& name) {
  return std::find(targets.begin(), targets.end(), name) != targets.end();
}

}  // namespace

const std::string* X11SelectionContent::find(const std::string& target) const {
  for (const auto& [name, bytes] : fetched) {
    if (name == target) return &bytes;
  }
  return nullptr;
}

std::vector<std::string> X11SelectionReader::wanted(const std::vector<std::string>& targets) {
  if (offers(targets, passwordHint)) return {};
  std::vector<std::string> out;
  if (offers(targets, "text/uri-list")) {
    out.push_back("text/uri-list");
  } else if (offers(targets, "x-special/gnome-copied-files")) {
    out.push_back("x-special/gnome-copied-files");
  }
  if (offers(targets, "image/png")) {
    out.push_back("image/png");
  } else if (offers(targets, "image/jpeg")) {
    out.push_back("image/jpeg");
  }
  for (const char* target : textTargets) {
    if (offers(targets, target)) {
      out.push_back(target);
      break;
    }
  }
  return out;
}

std::optional<std::string> X11SelectionReader::text(const X11SelectionContent& content) {
  for (const char* target : textTargets) {
    if (const auto* bytes = content.find(target)) {
      if (std::string(target) == "STRING") return latin1ToUTF8(*bytes);
      return Unicode::validUTF8(*bytes);
    }
  }
  return std::nullopt;
}

std::vector<PasteboardItem> X11SelectionReader::items(const X11SelectionContent& content) {
  std::vector<PasteboardItem> out;
  if (content.targets.empty()) return out;
  if (offers(content.targets, passwordHint)) {
    PasteboardItem item;
    item.types = {PasteboardType::concealed};
    out.push_back(std::move(item));
    return out;
  }
  std::vector<std::string> urls;
  if (const auto* list = content.find("text/uri-list")) {
    urls = FileURL::parseURIList(*list);
  } else if (const auto* copied = content.find("x-special/gnome-copied-files")) {
    urls = FileURL::parseCopiedFiles(*copied);
  }
  for (const auto& url : urls) {
    PasteboardItem item;
    item.put(PasteboardType::fileURL, url);
    out.push_back(std::move(item));
  }
  if (!urls.empty()) return out;

  PasteboardItem item;
  if (const auto* png = content.find("image/png")) {
    item.put(PasteboardType::png, *png);
  } else if (const auto* jpeg = content.find("image/jpeg")) {
    item.put(PasteboardType::jpeg, *jpeg);
  }
  if (auto string = text(content)) item.put(PasteboardType::string, std::move(*string));
  // Content the service does not read still counts: the clipboard is not empty.
  if (item.types.empty()) item.types.push_back(content.targets.front());
  out.push_back(std::move(item));
  return out;
}

std::string X11SelectionReader::latin1ToUTF8(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += Unicode::encode(c);
  return out;
}

std::string X11SelectionReader::utf8ToLatin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Two-byte forms up to U+00FF keep their character; anything else is one "?".
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    bool whole = i + length <= text.size();
    for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (whole && length == 2 && lead <= 0xC3 && lead >= 0xC2) {
      out += static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
    } else {
      out += '?';
    }
    i += whole ? length : 1;
  }
  return out;
}

}  // namespace kelo::platform
