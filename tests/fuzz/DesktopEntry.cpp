// Feeds arbitrary bytes to the desktop entry reader: an entry it accepts has a plain Name, and
// every locale answers a name (the plain one at worst); the English name is always there.
#include "platform/x11/DesktopEntries.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = kelo::platform::DesktopEntry::parse(text, "fuzz");
  if (!entry) return 0;
  if (!entry->names.count("")) std::abort();
  if (!entry->englishName()) std::abort();
  for (const auto& [locale, name] : entry->names) {
    if (locale.find('\n') != std::string::npos) std::abort();
    auto found = entry->name(locale);
    if (!found) std::abort();
  }
  for (std::string_view locale : {"", "C", "de_DE.UTF-8@euro", "@", "_", "."}) {
    if (!entry->name(locale)) std::abort();
  }
  return 0;
}
