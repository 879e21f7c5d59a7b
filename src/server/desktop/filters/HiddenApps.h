#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// Applications that pictures never show. A pattern ending in "*" matches by prefix; all are
// lower case and the first is always the service's own.
struct HiddenApps {
  static constexpr const char* builtinPattern = "ca.mervo.kelodesk*";
  static constexpr size_t maxItems = 64;

  std::vector<std::string> patterns;

  HiddenApps() : HiddenApps(std::vector<std::string>{}) {}
  explicit HiddenApps(const std::vector<std::string>& given);

  // The "hide" query value; fails with HTTPError 400.
  static HiddenApps parse(const std::optional<std::string>& value);
  bool hides(const std::optional<std::string>& bundleId) const;

  bool operator==(const HiddenApps&) const = default;
};

// Lower case of ASCII letters; other bytes unchanged.
std::string lowercased(std::string text);
// Without white space at both ends.
std::string trimmed(const std::string& text);

}  // namespace kelo
