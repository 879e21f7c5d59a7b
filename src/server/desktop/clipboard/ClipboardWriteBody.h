#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// What a POST /clipboard body asks to write, checked as far as the body alone allows (the
// files' existence is the route's to check).
struct ClipboardWriteBody {
  std::string source;  // "phone" or "agent"
  std::optional<std::string> text;
  std::vector<std::string> files;  // used when there is no text

  // Fails with HTTPError 400 (413 for a text over 1 MiB) in the clipboard route's words. A
  // request from a paired device writes text only, always for "phone".
  static ClipboardWriteBody parse(std::string_view body, bool fromPairedDevice);
};

}  // namespace kelo
