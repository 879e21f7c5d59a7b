#include "app/Language.h"

#include <atomic>
#include <cctype>

namespace kelo::Language {
namespace {
std::atomic<bool> chosenChinese{false};
}

bool prefersChinese(const std::vector<std::string>& preferred) {
  if (preferred.empty()) return false;
  const std::string& first = preferred.front();
  return first.size() >= 2 && std::tolower(static_cast<unsigned char>(first[0])) == 'z' &&
         std::tolower(static_cast<unsigned char>(first[1])) == 'h';
}

void setPreferred(const std::vector<std::string>& preferred) { chosenChinese = prefersChinese(preferred); }

bool chinese() { return chosenChinese; }

}  // namespace kelo::Language
