#pragma once

#include "base/text/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

enum class ClipboardKind { text, image, files, concealed, other, empty };

const char* clipboardKindName(ClipboardKind kind);

// One listed file of a clipboard that holds files.
struct ClipboardFileInfo {
  std::string name;
  std::optional<int64_t> size;  // none for a folder and when the file cannot be looked at
  bool dir = false;

  bool operator==(const ClipboardFileInfo&) const = default;
};

// One reading of the clipboard, a plain value.
struct ClipboardItem {
  int64_t changeCount = 0;
  ClipboardKind kind = ClipboardKind::empty;
  std::string preview;
  std::optional<int64_t> size;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::vector<ClipboardFileInfo>> files;
  std::optional<int64_t> moreFiles;
  // Milliseconds since 1970 of the moment this change count was first seen.
  double at = 0;
  // "phone" or "agent" when the service itself wrote this change count.
  std::optional<std::string> source;
  std::optional<std::string> text;
  bool truncated = false;
  // Every file URL of the clipboard, never written to JSON.
  std::vector<std::string> fileURLs;

  // Always "changeCount", "kind", "preview", "size" (null when absent) and "at"; the others
  // only when present.
  Json summaryJSON() const;
  // The summary plus "text" when present and "truncated": true when the text was cut.
  Json json() const;
};

}  // namespace kelo
