// Feeds arbitrary bytes to the POST /automation body reader: it must give a switch with a
// clean label (valid UTF-8 without control or format characters, no doubled or leading
// spaces, at most 40 characters, unchanged by cleaning again but for a space the cut left at
// its end) or refuse with one of its messages.
#include "Promise.h"
#include "base/text/Unicode.h"
#include "server/desktop/automation/AutomationCore.h"
#include "server/host/http/HTTPError.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    auto [active, label] = kelo::AutomationCore::parse(body);
    (void)active;
    check(kelo::Unicode::isValidUTF8(label));
    check(kelo::Unicode::characterBoundaries(label).size() <= 41);
    check(label.find("  ") == std::string::npos);
    check(label.empty() || label.front() != ' ');
    check(kelo::AutomationCore::cleanLabel(label) == label || label.back() == ' ');
    for (const auto& point : kelo::Unicode::codePoints(label)) check(!kelo::Unicode::isControlOrFormat(point.value));
  } catch (const kelo::HTTPError& error) {
    check(error.status == 400);
    check(error.message == "body must be a JSON object" || error.message == "active must be a boolean" ||
          error.message == "label must be a string");
  }
  return 0;
}
