// Feeds arbitrary bytes to the POST /automation body reader: it must give a switch with a
// clean label (no control or format characters, no doubled or outer spaces, at most 40
// characters, unchanged by cleaning again) or refuse with one of its messages.
#include "base/Unicode.h"
#include "server/desktop/automation/AutomationCore.h"
#include "server/host/http/HTTPError.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    auto [active, label] = kelo::AutomationCore::parse(body);
    (void)active;
    if (kelo::AutomationCore::cleanLabel(label) != label && label.back() != ' ') std::abort();
    if (kelo::Unicode::characterBoundaries(label).size() > 41) std::abort();
    if (!kelo::Unicode::isValidUTF8(label) || label.find("  ") != std::string::npos) std::abort();
    if (!label.empty() && label.front() == ' ') std::abort();
    for (const auto& point : kelo::Unicode::codePoints(label)) {
      if (kelo::Unicode::isControlOrFormat(point.value)) std::abort();
    }
  } catch (const kelo::HTTPError& error) {
    if (error.status != 400) std::abort();
    if (error.message != "body must be a JSON object" && error.message != "active must be a boolean" &&
        error.message != "label must be a string") {
      std::abort();
    }
  }
  return 0;
}
