#include "server/desktop/catalog/AppNames.h"

#include "base/text/Unicode.h"
#include "platform/Platform.h"
#include "server/desktop/filters/HiddenApps.h"

#include <map>
#include <memory>
#include <mutex>

namespace kelo {

namespace {

struct Cache {
  std::mutex lock;
  // The desktop the names came from: a test that swaps desktops starts with an empty cache.
  std::weak_ptr<platform::Platform> desktop;
  std::map<std::string, std::optional<std::string>> names;
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: threads may ask during exit
  return *c;
}

}  // namespace

std::optional<std::string> AppNames::lookup(const std::string& bundleId) {
  auto name = platform::Platform::current()->windows().englishName(bundleId);
  if (!name || trimmed(*name, TrimSet::blanksAndTabs).empty()) return std::nullopt;
  return name;
}

std::optional<std::string> AppNames::english(const std::optional<std::string>& bundleId) {
  if (!bundleId || bundleId->empty()) return std::nullopt;
  const std::string key = lowercased(*bundleId);
  const auto desktop = platform::Platform::current();
  auto& c = cache();
  {
    std::lock_guard guard(c.lock);
    if (c.desktop.lock() != desktop) {
      c.names.clear();
      c.desktop = desktop;
    }
    if (auto found = c.names.find(key); found != c.names.end()) return found->second;
  }
  auto name = lookup(*bundleId);
  std::lock_guard guard(c.lock);
  if (c.desktop.lock() == desktop) c.names[key] = name;
  return name;
}

}  // namespace kelo
