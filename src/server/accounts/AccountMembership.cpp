#include "server/accounts/AccountMembership.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/Log.h"
#include "base/system/PrivateFile.h"
#include "server/accounts/RemoteIdentity.h"
#include "server/host/service/ScreenServiceError.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <regex>

namespace kelo {

namespace {

bool matchesAccountId(const std::string& id) {
  static const std::regex pattern("^a_[A-Za-z0-9_-]{10,40}$");
  return std::regex_match(id, pattern);
}

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<double> numberMember(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Characters as the user counts them: UTF-8 lead bytes.
size_t characters(const std::string& text) {
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

const char* AccountMembership::PendingJoin::stateText(State state) {
  switch (state) {
    case State::waiting: return "waiting";
    case State::approved: return "approved";
    case State::failed: return "failed";
  }
  return "failed";
}

AccountMembership::Failure AccountMembership::Failure::join(int64_t status, const std::string& message) {
  return Failure(Kind::join, status, message, message);
}

AccountMembership::Failure AccountMembership::Failure::ticket(const std::string& code) {
  return Failure(Kind::ticket, 0, code, "the ticket was refused (" + code + ")");
}

std::string AccountMembership::Wire::joinKeyProofText(std::string_view server, std::string_view linkId,
                                                      std::string_view key) const {
  return ns + "-account-joinkey-v1\n" + std::string(server) + "\n" + std::string(linkId) + "\n" +
         b64url(crypto::sha256(key));
}

std::string AccountMembership::Wire::joinProofText(std::string_view server, std::string_view linkId,
                                                   std::string_view accountId,
                                                   std::string_view deviceCode) const {
  return ns + "-account-join-v1\n" + std::string(server) + "\n" + std::string(linkId) + "\n" +
         std::string(accountId) + "\n" + b64url(crypto::sha256(deviceCode));
}

std::string AccountMembership::Wire::authorizationScheme() const {
  std::string scheme = ns;
  if (!scheme.empty()) scheme[0] = char(std::toupper(uint8_t(scheme[0])));
  return scheme + "Link";
}

std::string AccountMembership::Wire::computerText(std::string_view server, std::string_view method,
                                                  std::string_view path, int64_t seconds,
                                                  std::string_view body) const {
  return ns + "-account-computer-v1\n" + std::string(server) + "\n" + std::string(method) + " " +
         std::string(path) + "\n" + std::to_string(seconds) + "\n" + b64url(crypto::sha256(body));
}

AccountMembership::AccountMembership(Options options)
    : path_(std::move(options.path)),
      wire_{std::move(options.ns)},
      linkKeyPath_(std::move(options.linkKeyPath)),
      selfInfo_(std::move(options.selfInfo)),
      clock_(options.clock ? *options.clock : Clock::real()),
      session_(options.session ? *options.session : CurlAccountHttp::shared()) {
  load();
}

void AccountMembership::setOnChange(std::function<void()> onChange) {
  std::lock_guard guard(lock_);
  onChange_ = std::move(onChange);
}

bool AccountMembership::joined() const {
  std::lock_guard guard(lock_);
  return rec_.has_value() || broken_;
}

std::optional<AccountMembership::PendingJoin> AccountMembership::pending() const {
  std::lock_guard guard(lock_);
  return pendingJoin_;
}

std::optional<AccountMembership::Record> AccountMembership::record() const {
  std::lock_guard guard(lock_);
  return rec_;
}

Json AccountMembership::json() const {
  std::lock_guard guard(lock_);
  Json out = Json::object();
  if (rec_) {
    out["account"] = {{"id", rec_->accountId},
                      {"name", rec_->accountName ? Json(*rec_->accountName) : Json(nullptr)},
                      {"server", rec_->server},
                      {"joinedAt", rec_->joinedAt},
                      {"disabled", rec_->disabled.has_value()}};
  } else {
    out["account"] = nullptr;
  }
  if (syncError_) out["error"] = *syncError_;
  if (pendingJoin_) {
    const PendingJoin& p = *pendingJoin_;
    Json pending = {{"server", p.server},
                    {"userCode", p.userCode},
                    {"qr", p.qr},
                    {"expiresAt", p.expiresAt},
                    {"state", PendingJoin::stateText(p.state)}};
    if (p.claimant) {
      Json claimant = {{"account",
                        {{"id", p.claimant->accountId},
                         {"name", p.claimant->accountName ? Json(*p.claimant->accountName) : Json(nullptr)}}}};
      if (p.claimant->idpName) claimant["idp"] = {{"name", *p.claimant->idpName}};
      if (p.claimant->by) claimant["by"] = *p.claimant->by;
      pending["claimant"] = std::move(claimant);
    }
    if (p.error) pending["error"] = *p.error;
    out["pending"] = std::move(pending);
  }
  return out;
}

std::optional<AccountMembership::LinkKey> AccountMembership::linkKey() {
  std::lock_guard guard(lock_);
  if (!cachedKey_) {
    std::string seed;
    try {
      seed = readPrivateFile(linkKeyPath_);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (seed.size() != crypto::ed25519KeySize) return std::nullopt;
    std::string publicKey = crypto::ed25519PublicKey(seed);
    cachedKey_ = LinkKey{seed, publicKey, hexEncode(publicKey)};
  }
  return cachedKey_;
}

std::optional<std::string> AccountMembership::sign(std::string_view linkId, std::string_view text) {
  auto key = linkKey();
  if (!key || key->linkId != linkId) return std::nullopt;
  try {
    return b64url(crypto::ed25519Sign(key->seed, key->publicKey, text));
  } catch (const crypto::CryptoError&) {
    return std::nullopt;
  }
}

AccountMembership::Answer AccountMembership::signedRequest(const Record& record, std::string_view method,
                                                           std::string_view path, const std::optional<Json>& body,
                                                           double timeout) {
  std::optional<std::string> bytes;
  if (body) bytes = serialized(*body);
  int64_t seconds = nowSeconds();
  auto signature = sign(record.linkId, wire_.computerText(record.server, method, path, seconds, bytes.value_or("")));
  if (!signature) throw Failure::join(409, "the link key cannot sign as the id this computer joined with");
  AccountHttpRequest request;
  request.method = std::string(method);
  request.url = record.server + std::string(path);
  request.timeout = timeout;
  request.headers.push_back(
      {"Authorization", wire_.authorizationScheme() + " " + record.linkId + "." + std::to_string(seconds) + "." + *signature});
  if (bytes) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(bytes);
  }
  AccountHttpAnswer answer = session_.send(request);
  Json parsed = parseJson(answer.body);
  return {answer.status, parsed.is_object() ? std::move(parsed) : Json::object()};
}

int64_t AccountMembership::nowSeconds() const {
  int64_t millis = clock_.wallMillis();
  return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}

bool AccountMembership::ticketValid(const AccountGrant& grant) {
  double now = double(clock_.wallMillis()) / 1000.0;
  if (!(double(grant.sx) > now)) return false;
  std::lock_guard guard(lock_);
  if (!rec_ || rec_->accountId != grant.acc) return false;
  if (!(rec_->since < (double(grant.tat) + 1.0) * 1000.0)) return false;
  return !revoked(*rec_, grant.dev, grant.tat);
}

std::string AccountMembership::b64url(std::string_view bytes) { return base64UrlEncode(bytes); }

std::optional<std::string> AccountMembership::origin(std::string_view text) {
  if (characters(std::string(text)) > 256) return std::nullopt;
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = text.find_last_not_of(" \t");
  std::string trimmed(text.substr(first, last - first + 1));

  // libcurl lower-cases the scheme, so the exact spelling is checked on the text itself.
  std::string scheme;
  if (trimmed.rfind("https://", 0) == 0) scheme = "https";
  else if (trimmed.rfind("http://", 0) == 0) scheme = "http";
  else return std::nullopt;

  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::nullopt;
  // Dot segments are kept so that a path of "/." or "/a/.." stays a path and is refused.
  if (curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return std::nullopt;

  auto host = urlPart(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (urlPart(url.get(), CURLUPART_USER) || urlPart(url.get(), CURLUPART_PASSWORD) ||
      urlPart(url.get(), CURLUPART_OPTIONS) || urlPart(url.get(), CURLUPART_QUERY) ||
      urlPart(url.get(), CURLUPART_FRAGMENT))
    return std::nullopt;
  // libcurl drops an empty "?" or "#"; the Part wants them absent, and so does the text.
  if (trimmed.find_first_of("?#@") != std::string::npos) return std::nullopt;
  auto path = urlPart(url.get(), CURLUPART_PATH);
  if (path && !path->empty() && *path != "/") return std::nullopt;

  std::string bare = *host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  bool local = bare == "localhost" || bare == "127.0.0.1" || bare == "::1";
  if (scheme == "http" && !local) return std::nullopt;

  std::string out = scheme + "://";
  if (bare.find(':') != std::string::npos) {
    out += "[" + bare + "]";
  } else {
    for (char& c : bare) c = char(std::tolower(uint8_t(c)));
    out += bare;
  }
  if (auto port = urlPart(url.get(), CURLUPART_PORT)) {
    if (!((scheme == "https" && *port == "443") || (scheme == "http" && *port == "80"))) out += ":" + *port;
  }
  return out;
}

Json AccountMembership::selfBody(const SelfInfo& me) {
  Json relays = Json::array();
  for (size_t i = 0; i < me.relays.size() && i < 4; ++i) relays.push_back(me.relays[i]);
  Json direct = Json::array();
  for (const std::string& address : me.direct) {
    if (direct.size() == 16) break;
    if (characters(address) <= 64) direct.push_back(address);
  }
  return {{"name", me.name},   {"fingerprint", nullptr}, {"relays", relays},
          {"direct", direct},  {"origins", Json::array()}, {"signal", nullptr},
          {"info", me.info.is_object() ? me.info : Json::object()}};
}

std::string AccountMembership::serialized(const Json& object) { return JsonWriter::serialized(object); }

std::optional<AccountMembership::Key> AccountMembership::cleanKey(const Json& value, std::string_view ns) {
  if (!value.is_object()) return std::nullopt;
  if (stringMember(value, "kty") != "OKP" || stringMember(value, "crv") != "Ed25519") return std::nullopt;
  auto x = stringMember(value, "x");
  auto kid = stringMember(value, "kid");
  if (!x || !kid || characters(*kid) > 64) return std::nullopt;
  auto bytes = base64UrlDecode(*x);
  if (!bytes || bytes->size() != crypto::ed25519KeySize) return std::nullopt;
  Key key{*kid, *x, std::nullopt};
  std::string name = std::string(ns) + "_endorsement";
  if (auto endorsement = stringMember(value, name.c_str()); endorsement && characters(*endorsement) <= 1024)
    key.endorsement = *endorsement;
  return key;
}

std::optional<int64_t> AccountMembership::integer(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<std::vector<AccountMembership::Revocation>> AccountMembership::entries(const Json* value) {
  if (!value || !value->is_array() || value->size() > 10'000) return std::nullopt;
  std::vector<Revocation> out;
  out.reserve(value->size());
  for (const Json& entry : *value) {
    if (!entry.is_object()) return std::nullopt;
    auto id = stringMember(entry, "id");
    const Json* at = member(entry, "at");
    auto when = at ? integer(*at) : std::nullopt;
    if (!id || characters(*id) > 128 || !when) return std::nullopt;
    out.push_back({*id, *when});
  }
  return out;
}

bool AccountMembership::revoked(const Record& record, std::string_view device, int64_t iat) {
  if (record.disabled) return true;
  return std::any_of(record.devices.begin(), record.devices.end(),
                     [&](const Revocation& r) { return r.id == device && r.at >= iat; });
}

AccountMembership::FileRead AccountMembership::readFile(std::string_view text, std::string_view ns) {
  FileRead bad{std::nullopt, true};
  Json file = parseJson(text);
  if (file.is_discarded() || !file.is_object()) return bad;
  const Json* v = member(file, "v");
  if (!v || !v->is_number() || v->get<double>() != 1.0) return bad;
  auto server = stringMember(file, "server");
  if (!server || origin(*server) != *server) return bad;
  const Json* account = member(file, "account");
  if (!account || !account->is_object()) return bad;
  auto accountId = stringMember(*account, "id");
  if (!accountId || !matchesAccountId(*accountId)) return bad;
  auto linkId = stringMember(file, "linkId");
  if (!linkId || linkId->size() != 64) return bad;

  Record rec;
  rec.server = *server;
  rec.accountId = *accountId;
  rec.linkId = *linkId;
  if (const Json* keys = member(file, "keys"); keys && keys->is_array()) {
    for (const Json& key : *keys) {
      if (auto clean = cleanKey(key, ns)) rec.keys.push_back(*clean);
    }
  }
  if (rec.keys.empty()) return {std::nullopt, false};

  rec.joinedAt = numberMember(file, "joinedAt").value_or(0);
  rec.accountName = stringMember(*account, "name");
  rec.since = numberMember(file, "since").value_or(rec.joinedAt);
  if (const Json* synced = member(file, "synced"); synced && synced->is_boolean()) rec.synced = synced->get<bool>();
  static const Json empty = Json::object();
  const Json* revocations = member(file, "revocations");
  if (!revocations || !revocations->is_object()) revocations = &empty;
  if (const Json* version = member(*revocations, "version")) rec.version = integer(*version).value_or(0);
  rec.devices = entries(member(*revocations, "devices")).value_or(std::vector<Revocation>{});
  if (const Json* disabled = member(*revocations, "disabled")) rec.disabled = integer(*disabled);
  return {rec, false};
}

std::string AccountMembership::fileText(const Record& rec, std::string_view ns) {
  Json keys = Json::array();
  for (const Key& key : rec.keys) {
    Json k = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", key.x}, {"kid", key.kid}, {"alg", "EdDSA"}, {"use", "sig"}};
    if (key.endorsement) k[std::string(ns) + "_endorsement"] = *key.endorsement;
    keys.push_back(std::move(k));
  }
  Json devices = Json::array();
  for (const Revocation& r : rec.devices) devices.push_back({{"id", r.id}, {"at", r.at}});
  Json file = {
      {"v", 1},
      {"server", rec.server},
      {"keys", keys},
      {"account", {{"id", rec.accountId}, {"name", rec.accountName ? Json(*rec.accountName) : Json(nullptr)}}},
      {"linkId", rec.linkId},
      {"joinedAt", rec.joinedAt},
      {"since", rec.since},
      {"synced", rec.synced},
      {"revocations",
       {{"version", rec.version}, {"devices", devices}, {"disabled", rec.disabled ? Json(*rec.disabled) : Json(nullptr)}}},
  };
  return JsonWriter::pretty(file);
}

void AccountMembership::load() {
  std::string text;
  try {
    text = readPrivateFile(path_);
  } catch (const PrivateFileError& failure) {
    broken_ = !failure.missing();
    return;
  }
  FileRead read = readFile(text, wire_.ns);
  if (read.record) {
    rec_ = std::move(read.record);
    return;
  }
  broken_ = true;
  if (read.malformed) log("account: " + path_ + " is not a membership record (leaving the account clears it)");
}

void AccountMembership::saveLocked() {
  if (!rec_) return;
  try {
    RemoteIdentity::writePrivate(fileText(*rec_, wire_.ns), path_);
  } catch (const ScreenServiceError& failure) {
    // The writer's text is already "cannot write <path>: <reason>".
    log(std::string("account: ") + failure.what());
  }
}

}  // namespace kelo
