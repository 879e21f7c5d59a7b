#include "server/desktop/clipboard/ClipboardItem.h"

namespace kelo {

namespace {
constexpr const char* kindNames[] = {"text", "image", "files", "concealed", "other", "empty"};
}

const char* clipboardKindName(ClipboardKind kind) { return kindNames[static_cast<int>(kind)]; }

Json ClipboardItem::summaryJSON() const {
  Json out = Json::object();
  out["changeCount"] = changeCount;
  out["kind"] = clipboardKindName(kind);
  out["preview"] = preview;
  out["size"] = size ? Json(*size) : Json(nullptr);
  // Whole milliseconds: written as an integer, as clients parse it.
  out["at"] = static_cast<int64_t>(at);
  if (width) out["width"] = *width;
  if (height) out["height"] = *height;
  if (files) {
    Json list = Json::array();
    for (const auto& file : *files) {
      list.push_back({{"name", file.name}, {"size", file.size ? Json(*file.size) : Json(nullptr)}, {"dir", file.dir}});
    }
    out["files"] = std::move(list);
  }
  if (moreFiles) out["moreFiles"] = *moreFiles;
  if (source) out["source"] = *source;
  return out;
}

Json ClipboardItem::json() const {
  Json out = summaryJSON();
  if (text) out["text"] = *text;
  if (truncated) out["truncated"] = true;
  return out;
}

}  // namespace kelo
