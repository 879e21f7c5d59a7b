#include "app/status/RemoteStatus.h"

#include "app/status/ServiceStatus.h"

namespace kelo {
namespace {

using namespace JsonRead;

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<RemoteStatus::Join> readJoin(const Json& pending) {
  auto userCode = string(pending, "userCode");
  if (!userCode) return std::nullopt;
  RemoteStatus::Join join;
  join.userCode = *userCode;
  join.qr = string(pending, "qr").value_or("");
  join.expiresAt = number(pending, "expiresAt").value_or(0) / 1000;
  join.state = string(pending, "state").value_or("waiting");
  const Json& claimant = object(pending, "claimant");
  join.claimantName = nonEmpty(string(object(claimant, "account"), "name"));
  join.claimantIdp = string(object(claimant, "idp"), "name");
  join.claimantBy = string(claimant, "by");
  join.error = string(pending, "error");
  return join;
}

}  // namespace

RemoteStatus RemoteStatus::from(const Json& document) {
  RemoteStatus status;
  status.enabled = boolean(document, "enabled").value_or(false);
  status.listening = boolean(document, "listening").value_or(false);
  status.name = string(document, "name").value_or("this computer");
  if (const Json* devices = member(document, "devices", Json::value_t::array)) {
    for (const Json& element : *devices) {
      auto id = string(element, "id");
      if (!id) continue;
      status.devices.push_back({*id, string(element, "name").value_or(*id), boolean(element, "connected").value_or(false)});
    }
  }
  const Json& pairing = object(document, "pairing");
  auto code = string(pairing, "code");
  auto expiresAt = number(pairing, "expiresAt");
  if (code && expiresAt) {
    status.pairing = Pairing{*code, string(pairing, "url").value_or(""), string(pairing, "webUrl"), *expiresAt / 1000};
  }
  const Json& device = object(object(document, "control"), "device");
  if (auto id = string(device, "id")) status.controller = Device{*id, string(device, "name").value_or(*id), true};
  status.error = string(document, "error");
  const Json& direct = object(document, "direct");
  status.directEnabled = boolean(direct, "enabled").value_or(false);
  status.directStatus = string(direct, "status").value_or("off");
  if (status.directStatus == "mapped") {
    auto address = string(direct, "address");
    const Json* port = member(direct, "port", Json::value_t::number_float);
    if (address && port && (port->is_number_integer() || port->is_number_unsigned())) {
      status.directAddress = *address + ":" + std::to_string(port->get<int64_t>());
    }
  }
  const Json& account = object(document, "account");
  const Json& membership = object(account, "account");
  status.inAccount = string(membership, "id").has_value();
  status.accountName = nonEmpty(string(membership, "name"));
  status.join = readJoin(object(account, "pending"));
  const Json& terminal = object(document, "terminal");
  status.terminalEnabled = boolean(terminal, "enabled").value_or(false);
  if (const Json* sessions = member(terminal, "sessions", Json::value_t::array)) {
    for (const Json& element : *sessions) {
      if (!element.is_object()) continue;
      status.terminals.push_back(string(object(element, "device"), "name").value_or("iPhone"));
    }
  }
  return status;
}

}  // namespace kelo
