// kelo-fake-account-server: an account server on loopback for tests and trials: the
// computers' nine routes, with both join proofs and every signed request checked against the
// link id the computer registered, the link binding a self body carries checked against its
// fingerprint and link id, and test routes under /test/ that play the account's person and the
// server's operator.
#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/text/Json.h"
#include "base/Random.h"
#include "link/facade/KeloLink.h"
#include "server/accounts/AccountMembership.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelo::Json;
using Membership = kelo::AccountMembership;

const char* const usage =
    "usage: kelo-fake-account-server [--port N] [--account ID] [--cert FILE --key FILE]\n"
    "  Serves the account server's routes on 127.0.0.1 (http), or as https://localhost with\n"
    "  --cert and --key; port 0 (the default) takes any free port. Prints \"listening PORT\" and\n"
    "  \"join key KEY\" once ready, and runs until it is stopped.\n"
    "  Computers: POST /v1/computers/{join,enroll,poll,confirm,decline}, signed POST\n"
    "  /v1/computer/update, GET /v1/computer/revocations, POST /v1/computer/leave, GET\n"
    "  /.well-known/jwks.json. A self body's info.link (the link binding) must verify against\n"
    "  info.fp and name the computer's link id (400 invalid_binding); the log tells \"binding\".\n"
    "  Tests: POST /test/approve, /test/deny, /test/expire (the newest code), /test/ticket\n"
    "  (claims to set), /test/publish, /test/revoke {device}, /test/disable, /test/rotate,\n"
    "  /test/status {path, status} (0 clears); GET /test/computer, /test/log, /test/joinkey.\n";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string randomText(size_t bytes) { return kelo::base64UrlEncode(kelo::randomBytes(bytes)); }

struct SigningKey {
  std::string kid;
  std::string seed;
  std::string publicKey;
  std::optional<std::string> endorsement;
  static SigningKey make(std::string kid) {
    SigningKey key{std::move(kid), kelo::randomBytes(32), "", std::nullopt};
    key.publicKey = kelo::crypto::ed25519PublicKey(key.seed);
    return key;
  }
  std::string token(const std::string& typ, const Json& claims) const {
    std::string input = kelo::base64UrlEncode(Membership::serialized({{"alg", "EdDSA"}, {"kid", kid}, {"typ", typ}})) +
                        "." + kelo::base64UrlEncode(Membership::serialized(claims));
    return input + "." + kelo::base64UrlEncode(kelo::crypto::ed25519Sign(seed, publicKey, input));
  }
  Json jwk() const {
    Json out = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", kid}, {"x", kelo::base64UrlEncode(publicKey)}};
    if (endorsement) out["kelo_endorsement"] = *endorsement;
    return out;
  }
};

struct Enrollment {
  std::string userCode;
  std::string linkId;
  std::string state = "pending";  // pending, approved, denied, expired, confirmed
};

class FakeServer {
 public:
  FakeServer(std::string account) : account_(std::move(account)) {
    keys_.push_back(SigningKey::make("k1"));
    joinKey_ = "kelo_jk_" + randomText(32).substr(0, 43);
  }

  std::string origin;
  const std::string& joinKey() const { return joinKey_; }

  void routes(httplib::Server& http) {
    http.Post("/v1/computers/join", [this](const httplib::Request& q, httplib::Response& r) { join(q, r); });
    http.Post("/v1/computers/enroll", [this](const httplib::Request& q, httplib::Response& r) { enroll(q, r); });
    http.Post("/v1/computers/poll", [this](const httplib::Request& q, httplib::Response& r) { poll(q, r); });
    http.Post("/v1/computers/confirm", [this](const httplib::Request& q, httplib::Response& r) { confirm(q, r); });
    http.Post("/v1/computers/decline", [this](const httplib::Request& q, httplib::Response& r) { decline(q, r); });
    http.Post("/v1/computer/update", [this](const httplib::Request& q, httplib::Response& r) { update(q, r); });
    http.Get("/v1/computer/revocations", [this](const httplib::Request& q, httplib::Response& r) { revocations(q, r); });
    http.Post("/v1/computer/leave", [this](const httplib::Request& q, httplib::Response& r) { leave(q, r); });
    http.Get("/.well-known/jwks.json", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard guard(lock_);
      Json keys = Json::array();
      for (auto& key : keys_) keys.push_back(key.jwk());
      answer(q, r, 200, {{"keys", keys}}, "");
    });
    for (const char* state : {"approve", "deny", "expire"}) {
      http.Post(std::string("/test/") + state,
                [this, state](const httplib::Request& q, httplib::Response& r) { decide(q, r, state); });
    }
    http.Post("/test/ticket", [this](const httplib::Request& q, httplib::Response& r) { ticket(q, r); });
    http.Post("/test/publish", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard guard(lock_);
      publishLocked();
      send(r, 200, {{"ver", version_}});
    });
    http.Post("/test/revoke", [this](const httplib::Request& q, httplib::Response& r) {
      Json body = kelo::parseJson(q.body);
      if (!body.is_object() || !body.contains("device") || !body["device"].is_string())
        return send(r, 400, {{"error", "body must be { device }"}});
      std::lock_guard guard(lock_);
      devices_.push_back({{"id", body["device"]}, {"at", nowSeconds()}});
      publishLocked();
      send(r, 200, {{"ver", version_}});
    });
    http.Post("/test/disable", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard guard(lock_);
      disabled_ = nowSeconds();
      publishLocked();
      send(r, 200, {{"ver", version_}});
    });
    http.Post("/test/rotate", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard guard(lock_);
      SigningKey next = SigningKey::make("k" + std::to_string(keys_.size() + 1));
      Json claims = {{"kid", next.kid}, {"x", kelo::base64UrlEncode(next.publicKey)}, {"iat", nowSeconds()}};
      next.endorsement = keys_.back().token("kelo-key-endorsement+jwt", claims);
      keys_.push_back(next);
      send(r, 200, {{"kid", next.kid}});
    });
    http.Post("/test/status", [this](const httplib::Request& q, httplib::Response& r) {
      Json body = kelo::parseJson(q.body);
      if (!body.is_object() || !body.contains("path") || !body["path"].is_string() || !body.contains("status") ||
          !body["status"].is_number_integer())
        return send(r, 400, {{"error", "body must be { path, status }"}});
      std::lock_guard guard(lock_);
      if (body["status"] == 0)
        forced_.erase(body["path"].get<std::string>());
      else
        forced_[body["path"].get<std::string>()] = body["status"].get<int>();
      send(r, 200, Json::object());
    });
    http.Get("/test/computer", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard guard(lock_);
      Json list = Json::array();
      for (auto& [id, self] : computers_) list.push_back({{"linkId", id}, {"self", self}});
      send(r, 200, {{"computers", list}});
    });
    http.Get("/test/log", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard guard(lock_);
      send(r, 200, {{"log", log_}});
    });
    http.Get("/test/joinkey", [this](const httplib::Request&, httplib::Response& r) {
      send(r, 200, {{"key", joinKey_}});
    });
  }

  // Ends the held long polls, for a stop.
  void release() {
    std::lock_guard guard(lock_);
    stopping_ = true;
    wake_.notify_all();
  }

 private:
  static void send(httplib::Response& r, int status, const Json& body) {
    r.status = status;
    r.set_content(Membership::serialized(body), "application/json");
  }

  // Answers a computer's request and logs it with its verdict; a status forced for the path
  // replaces the answer. Called with lock_ held.
  void answer(const httplib::Request& q, httplib::Response& r, int status, const Json& body, const std::string& verdict,
              const std::optional<std::string>& binding = std::nullopt) {
    std::string target = q.target.empty() ? q.path : q.target;
    auto forced = forced_.find(q.path);
    Json entry = {{"method", q.method}, {"path", target}, {"verdict", verdict}, {"status", status}};
    if (binding) entry["binding"] = *binding;
    if (forced != forced_.end()) {
      entry["status"] = forced->second;
      log_.push_back(entry);
      return send(r, forced->second, {{"error", "forced"}});
    }
    log_.push_back(entry);
    send(r, status, body);
  }

  Json membershipLocked(const std::string& linkId) {
    Json keys = Json::array();
    for (auto& key : keys_) keys.push_back(key.jwk());
    return {{"account", {{"id", account_}, {"name", "Fake Account"}}},
            {"server", {{"url", origin}, {"keys", keys}}},
            {"computer", {{"linkId", linkId}, {"joinedAt", double(nowSeconds()) * 1000.0}}}};
  }

  static std::optional<std::string> publicKeyOf(const std::string& linkId) {
    auto bytes = kelo::hexDecode(linkId);
    if (!bytes || bytes->size() != 32 || kelo::crypto::ed25519KeyFault(*bytes)) return std::nullopt;
    return *bytes;
  }

  static bool verifies(const std::string& linkId, const std::string& text, const std::string& signature) {
    auto key = publicKeyOf(linkId);
    auto sig = kelo::base64UrlDecode(signature);
    return key && sig && kelo::crypto::ed25519Verify(*key, text, *sig);
  }

  // What the link binding of a self body says of the computer `linkId`: "verified", "none"
  // when it carries none, or why it does not verify.
  static std::string bindingOf(const Json& body, const std::string& linkId) {
    Json info = body.value("info", Json());
    if (!info.is_object() || !info.contains("link")) return "none";
    const Json& link = info["link"];
    for (const char* name : {"id", "key", "sig"})
      if (!link.is_object() || !link.value(name, Json()).is_string()) return std::string("no string link.") + name;
    if (!info.value("fp", Json()).is_string()) return "no fingerprint to check the binding against";
    try {
      kk_link_ffi::Binding binding{link["id"], link["key"], link["sig"]};
      if (kk_link_ffi::verifyBinding(binding, info["fp"].get<std::string>()) != linkId) return "names another link id";
    } catch (const kk_link_ffi::LinkError& failure) {
      return failure.what();
    }
    return "verified";
  }

  static Json selfOf(const Json& body) {
    Json self = Json::object();
    for (const char* name : {"name", "fingerprint", "relays", "direct", "origins", "signal", "info"})
      if (body.contains(name)) self[name] = body[name];
    return self;
  }

  void join(const httplib::Request& q, httplib::Response& r) {
    Json body = kelo::parseJson(q.body);
    if (!body.is_object() || !body.value("key", Json()).is_string() || !body.value("linkId", Json()).is_string() ||
        !body.value("proof", Json()).is_string())
      return answer(q, r, 400, {{"error", "invalid_request"}}, "malformed");
    std::string linkId = body["linkId"], key = body["key"];
    std::lock_guard guard(lock_);
    if (key != joinKey_) return answer(q, r, 403, {{"error", "invalid_key"}}, "wrong join key");
    Membership::Wire wire{"kelo"};
    if (!verifies(linkId, wire.joinKeyProofText(origin, linkId, key), body["proof"]))
      return answer(q, r, 403, {{"error", "invalid_proof"}}, "proof does not verify");
    std::string binding = bindingOf(body, linkId);
    if (binding != "verified" && binding != "none")
      return answer(q, r, 400, {{"error", "invalid_binding"}}, "binding refused", binding);
    computers_[linkId] = selfOf(body);
    answer(q, r, 200, membershipLocked(linkId), "verified", binding);
  }

  void enroll(const httplib::Request& q, httplib::Response& r) {
    Json body = kelo::parseJson(q.body);
    if (!body.is_object() || !body.value("linkId", Json()).is_string())
      return answer(q, r, 400, {{"error", "invalid_request"}}, "malformed");
    std::lock_guard guard(lock_);
    std::string binding = bindingOf(body, body["linkId"].get<std::string>());
    if (binding != "verified" && binding != "none")
      return answer(q, r, 400, {{"error", "invalid_binding"}}, "binding refused", binding);
    std::string code = randomText(24);
    std::string user = "FAKE-" + std::to_string(1000 + enrollments_.size());
    enrollments_[code] = Enrollment{user, body["linkId"], "pending"};
    newest_ = code;
    selfs_[code] = selfOf(body);
    answer(q, r, 200,
           {{"device_code", code}, {"user_code", user}, {"qr", origin + "/join?code=" + user}, {"expires_in", 600},
            {"interval", 1}},
           "enrolled", binding);
  }

  Enrollment* enrollmentLocked(const Json& body) {
    if (!body.is_object() || !body.value("device_code", Json()).is_string()) return nullptr;
    auto it = enrollments_.find(body["device_code"].get<std::string>());
    return it == enrollments_.end() ? nullptr : &it->second;
  }

  void poll(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard guard(lock_);
    Enrollment* e = enrollmentLocked(kelo::parseJson(q.body));
    if (!e) return answer(q, r, 400, {{"error", "invalid_grant"}}, "unknown code");
    if (e->state == "pending") return answer(q, r, 400, {{"error", "authorization_pending"}}, "pending");
    if (e->state == "denied") return answer(q, r, 400, {{"error", "access_denied"}}, "denied");
    if (e->state == "expired") return answer(q, r, 400, {{"error", "expired_token"}}, "expired");
    answer(q, r, 200,
           {{"status", "approved"},
            {"claimant", {{"account", {{"id", account_}, {"name", "Fake Account"}}}, {"by", "person@example.com"}}}},
           "approved");
  }

  void confirm(const httplib::Request& q, httplib::Response& r) {
    Json body = kelo::parseJson(q.body);
    std::lock_guard guard(lock_);
    Enrollment* e = enrollmentLocked(body);
    if (!e || e->state != "approved") return answer(q, r, 400, {{"error", "invalid_grant"}}, "not approved");
    if (!body.value("proof", Json()).is_string()) return answer(q, r, 400, {{"error", "invalid_request"}}, "malformed");
    Membership::Wire wire{"kelo"};
    std::string code = body["device_code"];
    if (!verifies(e->linkId, wire.joinProofText(origin, e->linkId, account_, code), body["proof"]))
      return answer(q, r, 403, {{"error", "invalid_proof"}}, "proof does not verify");
    e->state = "confirmed";
    computers_[e->linkId] = selfs_[code];
    answer(q, r, 200, membershipLocked(e->linkId), "verified");
  }

  void decline(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard guard(lock_);
    if (Enrollment* e = enrollmentLocked(kelo::parseJson(q.body))) e->state = "denied";
    answer(q, r, 200, Json::object(), "declined");
  }

  void decide(const httplib::Request&, httplib::Response& r, const std::string& what) {
    std::lock_guard guard(lock_);
    auto it = enrollments_.find(newest_);
    if (it == enrollments_.end() || it->second.state != "pending") return send(r, 409, {{"error", "no code waiting"}});
    it->second.state = what == "approve" ? "approved" : what == "deny" ? "denied" : "expired";
    send(r, 200, {{"user_code", it->second.userCode}, {"state", it->second.state}});
  }

  // The link id of a verified "KeloLink" request of a registered computer, or the verdict
  // that refuses it.
  std::pair<std::optional<std::string>, std::string> signer(const httplib::Request& q) {
    std::string header = q.get_header_value("Authorization");
    const std::string scheme = "KeloLink ";
    if (header.rfind(scheme, 0) != 0) return {std::nullopt, "not signed"};
    std::string rest = header.substr(scheme.size());
    size_t first = rest.find('.'), second = first == std::string::npos ? first : rest.find('.', first + 1);
    if (second == std::string::npos) return {std::nullopt, "malformed signature"};
    std::string linkId = rest.substr(0, first), seconds = rest.substr(first + 1, second - first - 1);
    int64_t at = 0;
    try {
      at = std::stoll(seconds);
    } catch (const std::exception&) {
      return {std::nullopt, "malformed signature"};
    }
    if (std::llabs(at - nowSeconds()) > 300) return {std::nullopt, "stale signature"};
    if (!computers_.count(linkId)) return {std::nullopt, "unknown computer"};
    Membership::Wire wire{"kelo"};
    std::string target = q.target.empty() ? q.path : q.target;
    if (!verifies(linkId, wire.computerText(origin, q.method, target, at, q.body), rest.substr(second + 1)))
      return {std::nullopt, "signature does not verify"};
    return {linkId, "verified"};
  }

  void update(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard guard(lock_);
    auto [id, verdict] = signer(q);
    if (!id) return answer(q, r, verdict == "unknown computer" ? 404 : 401, {{"error", verdict}}, verdict);
    Json body = kelo::parseJson(q.body);
    std::string binding = bindingOf(body, *id);
    if (binding != "verified" && binding != "none")
      return answer(q, r, 400, {{"error", "invalid_binding"}}, "binding refused", binding);
    computers_[*id] = selfOf(body);
    answer(q, r, 200, Json::object(), verdict, binding);
  }

  void leave(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard guard(lock_);
    auto [id, verdict] = signer(q);
    if (!id) return answer(q, r, verdict == "unknown computer" ? 404 : 401, {{"error", verdict}}, verdict);
    computers_.erase(*id);
    answer(q, r, 200, Json::object(), verdict);
  }

  void revocations(const httplib::Request& q, httplib::Response& r) {
    std::unique_lock guard(lock_);
    auto [id, verdict] = signer(q);
    if (!id) return answer(q, r, verdict == "unknown computer" ? 404 : 401, {{"error", verdict}}, verdict);
    if (q.get_param_value("account") != account_) return answer(q, r, 403, {{"error", "not_owner"}}, verdict);
    int64_t after = 0, wait = 0;
    try {
      after = std::stoll(q.get_param_value("after"));
      wait = std::min<int64_t>(std::stoll(q.get_param_value("wait")), 60);
    } catch (const std::exception&) {
      return answer(q, r, 400, {{"error", "invalid_request"}}, verdict);
    }
    // The long poll: held until a newer list or the wait is over.
    wake_.wait_for(guard, std::chrono::seconds(std::max<int64_t>(wait, 0)),
                   [&] { return version_ > after || stopping_; });
    Json claims = {{"iss", origin},          {"sub", account_}, {"iat", nowSeconds()},
                   {"ver", version_},        {"devices", devices_}, {"computers", Json::array()},
                   {"disabled", disabled_ ? Json(*disabled_) : Json(nullptr)}};
    Json keys = Json::array();
    for (auto& key : keys_) keys.push_back(key.jwk());
    answer(q, r, 200, {{"list", keys_.back().token("kelo-revocations+jwt", claims)}, {"keys", keys}}, verdict);
  }

  void ticket(const httplib::Request& q, httplib::Response& r) {
    Json patch = kelo::parseJson(q.body.empty() ? "{}" : q.body);
    if (!patch.is_object()) return send(r, 400, {{"error", "body must be a JSON object"}});
    std::lock_guard guard(lock_);
    std::string aud = computers_.empty() ? std::string() : computers_.begin()->first;
    int64_t now = nowSeconds();
    Json claims = {{"iss", origin},   {"sub", account_},      {"aud", aud},
                   {"iat", now},      {"exp", now + 60},      {"jti", randomText(12)},
                   {"dev", {{"id", "acct-phone-1"}, {"name", "Account Phone"}}}};
    for (auto& [name, value] : patch.items()) {
      if (value.is_null())
        claims.erase(name);
      else
        claims[name] = value;
    }
    send(r, 200, {{"ticket", keys_.back().token("kelo-ticket+jwt", claims)}, {"claims", claims}});
  }

  void publishLocked() {
    ++version_;
    wake_.notify_all();
  }

  const std::string account_;
  std::string joinKey_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<SigningKey> keys_;
  std::map<std::string, Json> computers_;  // link id → its self body
  std::map<std::string, Enrollment> enrollments_;
  std::map<std::string, Json> selfs_;  // device code → the enrolling computer's self body
  std::string newest_;
  int64_t version_ = 1;
  Json devices_ = Json::array();
  std::optional<int64_t> disabled_;
  std::map<std::string, int> forced_;
  Json log_ = Json::array();
  bool stopping_ = false;
};

int bad(const std::string& why) {
  std::fprintf(stderr, "kelo-fake-account-server: %s\n%s", why.c_str(), usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string account = "a_kelofake0001", cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg != "--port" && arg != "--account" && arg != "--cert" && arg != "--key") return bad("unknown option " + arg);
    if (i + 1 >= argc) return bad(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--port") {
      try {
        size_t used = 0;
        port = std::stoi(value, &used);
        if (used != value.size() || port < 0 || port > 65535) throw std::out_of_range("port");
      } catch (const std::exception&) {
        return bad("--port takes 0 to 65535");
      }
    } else if (arg == "--account") {
      account = value;
    } else if (arg == "--cert") {
      cert = value;
    } else {
      key = value;
    }
  }
  if (cert.empty() != key.empty()) return bad("--cert and --key go together");

  std::unique_ptr<httplib::Server> http;
  if (!cert.empty())
    http = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  else
    http = std::make_unique<httplib::Server>();
  if (!http->is_valid()) {
    std::fprintf(stderr, "kelo-fake-account-server: cannot use %s and %s\n", cert.c_str(), key.c_str());
    return 1;
  }
  FakeServer fake(account);
  fake.routes(*http);
  int bound = port == 0 ? http->bind_to_any_port("127.0.0.1") : (http->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "kelo-fake-account-server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  fake.origin = std::string(cert.empty() ? "http://127.0.0.1:" : "https://localhost:") + std::to_string(bound);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread serving([&] { http->listen_after_bind(); });
  // Ready only once it accepts: a stop before that would leave the accepting thread behind.
  while (!http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("listening %d\njoin key %s\n", bound, fake.joinKey().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stops, &received);
  fake.release();
  http->stop();
  serving.join();
  return 0;
}
