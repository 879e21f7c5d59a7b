#pragma once

#include "platform/Pasteboard.h"

#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

// What the owner of the CLIPBOARD selection offered, in its MIME target names, and the bytes
// fetched for the targets the service reads. Turning that into pasteboard items is pure, so
// it is tested (and fuzzed) without an X server.
struct X11SelectionContent {
  std::vector<std::string> targets;
  // Target name → bytes, for the targets that were fetched.
  std::vector<std::pair<std::string, std::string>> fetched;

  const std::string* find(const std::string& target) const;
};

namespace X11SelectionReader {

// The targets worth fetching, most wanted first: the password managers' marker stops there;
// files, then the image, then text.
std::vector<std::string> wanted(const std::vector<std::string>& targets);
// The items of that content in the pasteboard's type names.
std::vector<PasteboardItem> items(const X11SelectionContent& content);
// The text of the content (UTF-8; STRING is Latin-1), when it has one.
std::optional<std::string> text(const X11SelectionContent& content);
// Latin-1 to UTF-8 and back (characters beyond Latin-1 become "?").
std::string latin1ToUTF8(const std::string& text);
std::string utf8ToLatin1(const std::string& text);

}  // namespace X11SelectionReader

}  // namespace kelo::platform
