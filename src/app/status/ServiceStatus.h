#pragma once

#include "base/text/Json.h"

#include <optional>
#include <string>

namespace kelo {

// What the app reads of the service's GET /status. A member of another type than expected
// counts as missing.
struct ServiceStatus {
  bool ok = false;
  bool screenRecording = false;
  bool accessibility = false;
  std::optional<std::string> error;
  bool automationActive = false;
  std::optional<std::string> automationLabel;

  static ServiceStatus from(const Json& object);
  bool operator==(const ServiceStatus&) const = default;
};

// Typed reads of one member; absent when missing or of another type.
namespace JsonRead {
const Json* member(const Json& object, const char* name, Json::value_t type);
std::optional<bool> boolean(const Json& object, const char* name);
std::optional<std::string> string(const Json& object, const char* name);
std::optional<double> number(const Json& object, const char* name);
// The object member, or an empty object.
const Json& object(const Json& object, const char* name);
}  // namespace JsonRead

}  // namespace kelo
