// The account server's compact EdDSA JWS tokens: tickets and revocation lists.
#include "server/accounts/AccountMembership.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"

#include <algorithm>
#include <vector>

namespace kelo {

namespace {

std::vector<std::string_view> splitDots(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      return parts;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
}

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool isString(const Json* value) { return value && value->is_string(); }

}  // namespace

std::optional<Json> AccountMembership::partJson(std::string_view part) {
  auto bytes = base64UrlDecode(part);
  if (!bytes) return std::nullopt;
  Json value = parseJson(*bytes);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> AccountMembership::kid(std::string_view token) {
  for (std::string_view part : splitDots(token)) {
    if (part.empty()) continue;
    auto header = partJson(part);
    if (!header) return std::nullopt;
    const Json* kid = member(*header, "kid");
    if (!isString(kid)) return std::nullopt;
    return kid->get<std::string>();
  }
  return std::nullopt;
}

Json AccountMembership::verify(std::string_view token, std::string_view typ, const std::vector<Key>& keys,
                               std::string_view issuer) const {
  return verifyAt(token, typ, keys, issuer, nowSeconds());
}

Json AccountMembership::verifyAt(std::string_view token, std::string_view typ, const std::vector<Key>& keys,
                                 std::string_view issuer, int64_t now) {
  auto parts = splitDots(token);
  if (parts.size() != 3) throw Failure::ticket("malformed");
  auto header = partJson(parts[0]);
  auto claims = partJson(parts[1]);
  auto signature = base64UrlDecode(parts[2]);
  if (!header || !claims || !signature) throw Failure::ticket("malformed");

  const Json* headerType = member(*header, "typ");
  if (!isString(headerType) || headerType->get<std::string>() != typ) throw Failure::ticket("malformed");

  const Json* alg = member(*header, "alg");
  const Json* kid = member(*header, "kid");
  if (!isString(alg) || alg->get<std::string>() != "EdDSA" || !isString(kid)) throw Failure::ticket("unknown_key");
  const std::string wanted = kid->get<std::string>();
  auto key = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.kid == wanted; });
  if (key == keys.end()) throw Failure::ticket("unknown_key");
  auto publicKey = base64UrlDecode(key->x);
  if (!publicKey || crypto::ed25519KeyFault(*publicKey)) throw Failure::ticket("unknown_key");

  // The signing input is the two parts exactly as received, not as re-encoded.
  std::string_view signingInput = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!crypto::ed25519Verify(*publicKey, signingInput, *signature)) throw Failure::ticket("bad_signature");

  const Json* iss = member(*claims, "iss");
  const Json* sub = member(*claims, "sub");
  const Json* iat = member(*claims, "iat");
  if (!isString(iss) || !isString(sub) || !iat || !integer(*iat)) throw Failure::ticket("malformed");
  if (const Json* exp = member(*claims, "exp")) {
    auto expires = integer(*exp);
    if (!expires) throw Failure::ticket("malformed");
    // exp > now - 30, with the difference taken unsigned so that no value can overflow it.
    bool live = *expires > now || uint64_t(now) - uint64_t(*expires) < 30;
    if (!live) throw Failure::ticket("expired");
  }
  if (iss->get<std::string>() != issuer) throw Failure::ticket("wrong_issuer");
  return *claims;
}

}  // namespace kelo
