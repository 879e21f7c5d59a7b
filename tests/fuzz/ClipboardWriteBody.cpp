// Feeds arbitrary bytes to the POST /clipboard body reader, as a local client and as a paired
// device: it must give a text within its limit or 1 to 20 files for a known source, or refuse
// with one of its messages.
#include "Promise.h"
#include "server/desktop/clipboard/ClipboardWriteBody.h"
#include "server/host/http/HTTPError.h"

#include <string_view>

namespace {

bool knownMessage(int status, const std::string& message) {
  if (status == 413) return message == "text is too long (max 1048576 bytes)";
  if (status != 400) return false;
  for (const char* known : {"body must be a JSON object", "source must be \"phone\" or \"agent\"",
                            "body needs text (a string)", "text is empty", "at most 20 files",
                            "body needs text (a string) or files (paths)"}) {
    if (message == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (bool paired : {false, true}) {
    try {
      auto parsed = kelo::ClipboardWriteBody::parse(body, paired);
      check(parsed.source == "phone" || parsed.source == "agent");
      if (paired) check(parsed.source == "phone" && parsed.text);
      if (parsed.text) {
        check(!parsed.text->empty() && parsed.text->size() <= 1'048'576 && parsed.files.empty());
      } else {
        check(!parsed.files.empty() && parsed.files.size() <= 20);
      }
    } catch (const kelo::HTTPError& error) {
      check(knownMessage(error.status, error.message));
    }
  }
  return 0;
}
