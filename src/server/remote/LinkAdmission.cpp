#include "server/remote/LinkAdmission.h"

#include "base/Log.h"
#include "server/remote/LinkOptions.h"

#include <cctype>
#include <thread>

namespace kelo {

using kk_link_ffi::AuthRequest;
using kk_link_ffi::DenyCode;

namespace {

std::string trimBlanks(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

LinkAuthDecision noToken(const std::string& source) {
  log("link: unauthorized hello from " + source + ": no token");
  return LinkAuthDecision::deny(DenyCode::unauthorized, "unauthorized");
}

}  // namespace

LinkAdmission::LinkAdmission(RemoteDevices& devices, LinkServerIdentity identity)
    : devices_(&devices), identity_(std::move(identity)) {}

LinkAdmission::LinkAdmission(std::shared_ptr<LinkAuthority> authority, LinkServerIdentity identity)
    : authority_(std::move(authority)), identity_(std::move(identity)) {}

std::string LinkAdmission::sourceLabel(const AuthRequest& request) {
  if (request.sourceAddr) return *request.sourceAddr;
  if (request.sourceRelay) return "relay " + relayForDisplay(*request.sourceRelay);
  return "?";
}

std::string LinkAdmission::principal(const std::string& id, const std::string& name,
                                     const std::optional<std::string>& token) const {
  Json out = {{"device", {{"id", id}, {"name", name}}}};
  if (token) {
    out["token"] = *token;
    out["server"] = {{"id", identity_.serverId}, {"name", identity_.name}};
  }
  try {
    return out.dump();
  } catch (const Json::exception&) {
    return "";
  }
}

void LinkAdmission::authenticate(const AuthRequest& request, LinkAuthenticator::Answer answer) {
  std::string source = sourceLabel(request);
  if (authority_) {
    Json device = {{"id", request.hello.device.id}, {"name", request.hello.device.name}};
    authority_->authorize(request.hello.credential, device, source, [answer](const LinkAuthority::Decision& d) {
      if (d.accepted) return answer(LinkAuthDecision::accept(d.principalJSON));
      DenyCode code = d.code == "unauthorized" ? DenyCode::unauthorized
                      : d.code == "rate-limited" ? DenyCode::rateLimited
                                                 : DenyCode::busy;
      answer(LinkAuthDecision::deny(code, d.message));
    });
    return;
  }
  auto credential = readCredential(request.hello.credential);
  if (!credential) return answer(noToken(source));
  const std::string& scheme = credential->scheme;
  const std::string& value = credential->value;
  if (scheme == "pair") return answer(pair(value, request, source));
  if (scheme == "bearer") return answer(bearer(value, request, source));
  if (scheme == "ticket") {
    // Redeeming may wait on the account server: never on the link's thread.
    std::thread([self = shared_from_this(), value, request, source, answer] {
      answer(self->ticket(value, request, source));
    }).detach();
    return;
  }
  answer(noToken(source));
}

std::optional<LinkAdmission::Credential> LinkAdmission::readCredential(const std::string& credential) {
  size_t start = credential.find_first_not_of(' ');
  if (start == std::string::npos) return std::nullopt;
  size_t blank = credential.find(' ', start);
  if (blank == std::string::npos) return std::nullopt;
  std::string scheme = credential.substr(start, blank - start);
  std::string value = trimBlanks(credential.substr(blank + 1));
  if (value.empty()) return std::nullopt;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Credential{std::move(scheme), std::move(value)};
}

LinkAuthDecision LinkAdmission::bearer(const std::string& token, const AuthRequest& request, const std::string& source) {
  auto check = devices_->authenticateLink(token, request.clientKey);
  using Outcome = RemoteDevices::LinkCheck::Outcome;
  if (check.outcome == Outcome::accepted && check.device)
    return LinkAuthDecision::accept(principal(check.device->id, check.device->name));
  if (check.outcome == Outcome::otherKey && check.device) {
    log("link: " + check.device->name + "'s token from another link key (" + request.clientKey.substr(0, 16) +
        "…, from " + source + "); unauthorized until it pairs again");
    return LinkAuthDecision::deny(DenyCode::unauthorized, "this device's token belongs to another installation; pair again");
  }
  log("link: unauthorized hello from " + source + ": unknown token");
  return LinkAuthDecision::deny(DenyCode::unauthorized, "unauthorized");
}

LinkAuthDecision LinkAdmission::pair(const std::string& code, const AuthRequest& request, const std::string& source) {
  const auto& device = request.hello.device;
  std::string token;
  try {
    token = devices_->pair(code, device.id, device.name, request.clientKey);
  } catch (const RemoteDevices::PairError& e) {
    if (e.kind() == RemoteDevices::PairError::Kind::full) {
      log("link: pairing from " + source + " refused: too many paired devices");
      return LinkAuthDecision::deny(DenyCode::busy, "too many paired devices; remove one on this computer first");
    }
    if (e.kind() == RemoteDevices::PairError::Kind::badDevice) {
      log("link: pairing from " + source + " refused: " + e.what());
      return LinkAuthDecision::deny(DenyCode::unauthorized, e.what());
    }
    log("link: a wrong or expired pairing code from " + source);
    return LinkAuthDecision::deny(DenyCode::unauthorized,
                                  "the pairing code is wrong or has expired; show a new one on this computer");
  } catch (const std::exception&) {
    log("link: a wrong or expired pairing code from " + source);
    return LinkAuthDecision::deny(DenyCode::unauthorized,
                                  "the pairing code is wrong or has expired; show a new one on this computer");
  }
  std::string name = device.name;
  for (auto& stored : devices_->list())
    if (stored.id == device.id) name = stored.name;
  log("link: paired " + name + " (from " + source + ")");
  return LinkAuthDecision::accept(principal(device.id, name, token));
}

LinkAuthDecision LinkAdmission::ticket(const std::string& ticket, const AuthRequest& request, const std::string& source) {
  auto member = membership ? membership() : nullptr;
  if (!member) return LinkAuthDecision::deny(DenyCode::unauthorized, "this computer is in no account");
  TicketClaims claims;
  try {
    claims = member->redeem(ticket);
  } catch (const std::exception& e) {
    auto refused = dynamic_cast<const LinkMembership::Refused*>(&e);
    std::string code = refused ? refused->code : "error";
    log("link: a ticket refused from " + source + " (" + code + ")");
    return LinkAuthDecision::deny(code == "busy" ? DenyCode::busy : DenyCode::unauthorized,
                                  "the ticket was refused (" + code + ")");
  }
  std::string name = request.hello.device.name.empty() ? claims.deviceName : request.hello.device.name;
  std::string token;
  try {
    token = devices_->admit(request.hello.device.id, name, request.clientKey,
                            AccountGrant{claims.account, claims.deviceId, claims.iat, claims.sx});
  } catch (const RemoteDevices::PairError& e) {
    if (e.kind() == RemoteDevices::PairError::Kind::full)
      return LinkAuthDecision::deny(DenyCode::busy, "too many devices; remove one on this computer first");
    return LinkAuthDecision::deny(DenyCode::unauthorized, e.what());
  } catch (const std::exception& e) {
    return LinkAuthDecision::deny(DenyCode::unauthorized, e.what());
  }
  log("link: " + name + " came in by its account (from " + source + ")");
  return LinkAuthDecision::accept(principal(request.hello.device.id, name, token));
}

}  // namespace kelo
