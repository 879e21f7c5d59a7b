// Account tickets: phones of this computer's account come in with a ticket the account
// server issued for it, accepted once.
#include "server/accounts/AccountMembership.h"

#include <algorithm>

namespace kelo {

namespace {

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

constexpr int64_t grantLife = 7'776'000;  // 90 days

}  // namespace

AccountMembership::TicketClaims AccountMembership::redeem(std::string_view ticket) {
  std::optional<Record> first = record();
  if (!first) throw Failure::ticket("not_owner");
  auto key = linkKey();
  if (!key || key->linkId != first->linkId) throw Failure::ticket("not_owner");
  if (auto kid = AccountMembership::kid(ticket);
      kid && std::none_of(first->keys.begin(), first->keys.end(), [&](const Key& k) { return k.kid == *kid; })) {
    try {
      refreshKeys(*first, nullptr);
    } catch (const std::exception&) {
      // The ticket is then judged by the keys held.
    }
  }
  if (auto again = record(); again && !again->synced) {
    try {
      pull(*again, 0);
    } catch (const std::exception&) {
      // Without a list the ticket cannot be judged: "busy" below.
    }
  }
  std::optional<Record> rec = record();
  if (!rec || rec->accountId != first->accountId) throw Failure::ticket("not_owner");
  if (!rec->synced) throw Failure::ticket("busy");

  const int64_t now = nowSeconds();
  Json claims = verifyAt(ticket, wire_.ticketType(), rec->keys, rec->server, now);
  const Json* aud = member(claims, "aud");
  if (aud && aud->is_array()) aud = aud->empty() ? nullptr : &(*aud)[0];
  if (!aud || !aud->is_string() || aud->get_ref<const std::string&>() != rec->linkId) throw Failure::ticket("wrong_computer");

  const Json* expValue = member(claims, "exp");
  const Json* iatValue = member(claims, "iat");
  const Json* jti = member(claims, "jti");
  const Json* dev = member(claims, "dev");
  std::optional<int64_t> exp, iat;
  if (expValue) exp = integer(*expValue);
  if (iatValue) iat = integer(*iatValue);
  const Json* devId = dev ? member(*dev, "id") : nullptr;
  const Json* devName = dev ? member(*dev, "name") : nullptr;
  if (!exp || !iat || !jti || !jti->is_string() || jti->get_ref<const std::string&>().empty() || !dev ||
      !dev->is_object() || !devId || !devId->is_string() || devId->get_ref<const std::string&>().empty() || !devName ||
      !devName->is_string())
    throw Failure::ticket("malformed");
  // Differences taken unsigned and only when positive, so that no value can overflow them.
  if (*exp > *iat && uint64_t(*exp) - uint64_t(*iat) > 120) throw Failure::ticket("malformed");
  if (*iat > now && uint64_t(*iat) - uint64_t(now) > 30) throw Failure::ticket("malformed");
  int64_t sx = *iat + grantLife;
  if (const Json* sxValue = member(claims, "sx")) {
    auto end = integer(*sxValue);
    if (!end) throw Failure::ticket("malformed");
    if (!(*end > now)) throw Failure::ticket("expired");
    sx = *end;
  }
  if (claims["sub"] != rec->accountId) throw Failure::ticket("not_owner");
  const std::string deviceId = devId->get<std::string>();
  if (revoked(*rec, deviceId, *iat)) throw Failure::ticket("revoked");
  if (!(rec->since < (double(*iat) + 1.0) * 1000.0)) throw Failure::ticket("expired");
  {
    std::lock_guard guard(lock_);
    const std::string& id = jti->get_ref<const std::string&>();
    if (seen_.count(id)) throw Failure::ticket("replayed");
    if (seen_.size() >= replayCapacity) {
      std::erase_if(seen_, [&](const auto& entry) { return !(entry.second > now - 30); });
      if (seen_.size() >= replayCapacity) throw Failure::ticket("busy");
    }
    seen_.emplace(id, *exp);
  }
  return {rec->accountId, deviceId, devName->get<std::string>(), *iat, sx};
}

}  // namespace kelo
