#include "app/status/ServiceStatus.h"

namespace kelo {
namespace JsonRead {

const Json* member(const Json& object, const char* name, Json::value_t type) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end()) return nullptr;
  // Integers and floating numbers are one JSON type.
  if (type == Json::value_t::number_float) return it->is_number() ? &*it : nullptr;
  return it->type() == type ? &*it : nullptr;
}

std::optional<bool> boolean(const Json& object, const char* name) {
  const Json* value = member(object, name, Json::value_t::boolean);
  return value ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

std::optional<std::string> string(const Json& object, const char* name) {
  const Json* value = member(object, name, Json::value_t::string);
  return value ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

std::optional<double> number(const Json& object, const char* name) {
  const Json* value = member(object, name, Json::value_t::number_float);
  return value ? std::optional<double>(value->get<double>()) : std::nullopt;
}

const Json& object(const Json& object, const char* name) {
  static const Json empty = Json::object();
  const Json* value = member(object, name, Json::value_t::object);
  return value ? *value : empty;
}

}  // namespace JsonRead

ServiceStatus ServiceStatus::from(const Json& object) {
  using namespace JsonRead;
  ServiceStatus status;
  status.ok = boolean(object, "ok").value_or(false);
  status.screenRecording = boolean(object, "screenRecording").value_or(false);
  status.accessibility = boolean(object, "accessibility").value_or(false);
  status.error = string(object, "error");
  const Json& automation = JsonRead::object(object, "automation");
  status.automationActive = boolean(automation, "active").value_or(false);
  status.automationLabel = string(automation, "label");
  if (status.automationLabel && status.automationLabel->empty()) status.automationLabel.reset();
  return status;
}

}  // namespace kelo
