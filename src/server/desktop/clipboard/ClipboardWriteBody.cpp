#include "server/desktop/clipboard/ClipboardWriteBody.h"

#include "base/text/Json.h"
#include "server/desktop/clipboard/Clipboard.h"
#include "server/host/http/HTTPError.h"

namespace kelo {

ClipboardWriteBody ClipboardWriteBody::parse(std::string_view body, bool fromPairedDevice) {
  Json json = parseJson(body);
  if (json.is_discarded() || !json.is_object()) throw HTTPError(400, "body must be a JSON object");

  ClipboardWriteBody out;
  out.source = "phone";
  if (!fromPairedDevice) {
    auto source = json.find("source");
    if (source != json.end() && source->is_string()) out.source = source->get<std::string>();
  }
  if (out.source != "phone" && out.source != "agent") {
    throw HTTPError(400, "source must be \"phone\" or \"agent\"");
  }

  auto text = json.find("text");
  bool hasText = text != json.end() && text->is_string();
  if (fromPairedDevice && !hasText) throw HTTPError(400, "body needs text (a string)");
  if (hasText) {
    std::string value = text->get<std::string>();
    if (value.empty()) throw HTTPError(400, "text is empty");
    if (value.size() > Clipboard::maxTextBytes) throw HTTPError(413, "text is too long (max 1048576 bytes)");
    out.text = std::move(value);
    return out;
  }

  auto files = json.find("files");
  bool usable = files != json.end() && files->is_array() && !files->empty();
  if (usable) {
    for (const auto& path : *files) usable = usable && path.is_string();
  }
  if (!usable) throw HTTPError(400, "body needs text (a string) or files (paths)");
  if (files->size() > Clipboard::listedFiles) throw HTTPError(400, "at most 20 files");
  for (const auto& path : *files) out.files.push_back(path.get<std::string>());
  return out;
}

}  // namespace kelo
