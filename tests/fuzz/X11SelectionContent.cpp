// Feeds arbitrary selection content, as any X client can offer it, to the reader that turns
// it into clipboard items, and the file lists to their parsers: every file URL they keep
// names a local absolute path that survives a round trip, and the text is valid UTF-8.
// Input: target names separated by NUL, then 0xFF, then the fetched bytes of each wanted
// target separated by 0xFE.
#include "Promise.h"
#include "base/text/Unicode.h"
#include "platform/FileURL.h"
#include "platform/x11/clipboard/X11SelectionReader.h"

#include <string>
#include <string_view>

using namespace kelo::platform;

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void checkURLs(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    auto path = FileURL::toPath(url);
    check(path && !path->empty() && path->front() == '/' && path->find('\0') == std::string::npos);
    check(FileURL::toPath(FileURL::fromPath(*path)) == path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkURLs(FileURL::parseURIList(input));
  checkURLs(FileURL::parseCopiedFiles(input));

  size_t cut = input.find('\xFF');
  X11SelectionContent content;
  for (auto& name : split(input.substr(0, cut), '\0')) {
    if (!name.empty()) content.targets.push_back(name);
  }
  auto wanted = X11SelectionReader::wanted(content.targets);
  if (cut != std::string_view::npos) {
    auto pieces = split(input.substr(cut + 1), '\xFE');
    for (size_t i = 0; i < wanted.size() && i < pieces.size(); ++i) content.fetched.emplace_back(wanted[i], pieces[i]);
  }
  auto items = X11SelectionReader::items(content);
  check(content.targets.empty() == items.empty());
  for (const auto& item : items) {
    check(!item.types.empty());
    if (const auto* url = item.find(PasteboardType::fileURL)) checkURLs({*url});
  }
  auto text = X11SelectionReader::text(content);
  check(!text || kelo::Unicode::isValidUTF8(*text));
  return 0;
}
