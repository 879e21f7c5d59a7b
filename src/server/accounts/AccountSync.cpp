// Keeping a membership in step with the account server: the self information, the signed
// revocation list, new signing keys endorsed by held ones, and leaving.
#include "server/accounts/AccountMembership.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/Log.h"

#include <algorithm>
#include <filesystem>

namespace kelo {

namespace {

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string shortId(const std::string& accountId) {
  std::string cut;
  size_t count = 0;
  for (char c : accountId) {
    if ((uint8_t(c) & 0xC0) != 0x80 && count++ == 10) break;
    cut += c;
  }
  return cut + "\u2026";
}

void removeFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

void AccountMembership::start() {
  std::lock_guard guard(lock_);
  if (loopSignal_) return;
  loopSignal_ = std::make_shared<PollSignal>();
  if (kicked_) loopSignal_->kicked = true;
  loopThread_ = std::thread([this, signal = loopSignal_] { run(signal); });
}

void AccountMembership::stop() {
  std::shared_ptr<PollSignal> signal;
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    signal = std::exchange(loopSignal_, nullptr);
    thread = std::move(loopThread_);
  }
  if (!signal) return;
  TimerId timer = 0;
  {
    std::lock_guard guard(signal->mutex);
    signal->cancelled = true;
    timer = std::exchange(signal->timer, 0);
  }
  signal->wake.notify_all();
  if (timer) clock_.cancel(timer);
  // A request on its way ends with its own time-out.
  if (thread.joinable()) thread.join();
}

bool AccountMembership::idle(const std::shared_ptr<PollSignal>& signal, double seconds) {
  bool kicked = false;
  TimerId timer = 0;
  {
    std::unique_lock wait(signal->mutex);
    if (signal->cancelled) return false;
    kicked = std::exchange(signal->kicked, false);
    if (!kicked) {
      signal->fired = false;
      signal->timer = clock_.schedule(clock_.now() + seconds, [signal] { signal->set(&PollSignal::fired); });
      signal->wake.wait(wait, [&] { return signal->fired || signal->cancelled || signal->kicked; });
      // stop() takes a cancelled wait's timer off the clock itself.
      if (signal->cancelled) return false;
      kicked = std::exchange(signal->kicked, false);
      timer = signal->fired ? 0 : signal->timer;
      signal->timer = 0;
    }
  }
  if (timer) clock_.cancel(timer);
  if (kicked) takeKicked();
  return true;
}

void AccountMembership::setSync(std::optional<std::string> error) {
  std::lock_guard guard(lock_);
  syncAt_ = clock_.now();
  syncError_ = std::move(error);
}

void AccountMembership::run(std::shared_ptr<PollSignal> signal) {
  std::string told;
  double backoff = 0;
  while (true) {
    std::optional<Record> first = record();
    if (!first) {
      if (!idle(signal, 60)) return;
      continue;
    }
    std::optional<std::string> selfFailure;
    try {
      tellSelf(*first);
    } catch (const std::exception& failure) {
      selfFailure = failure.what();
    }
    std::optional<Record> now = record();
    std::optional<std::string> pullFailure;
    if (now) {
      try {
        pull(*now, waitS);
      } catch (const std::exception& failure) {
        pullFailure = failure.what();
      }
    }
    if (pullFailure) {
      {
        std::lock_guard guard(signal->mutex);
        if (signal->cancelled) return;
      }
      std::optional<Record> held = record();
      if (!held || held->accountId != first->accountId) continue;
      setSync(*pullFailure);
      if (*pullFailure != told) log("account: the account server: " + *pullFailure + " (retrying; what is signed in here goes on)");
      told = *pullFailure;
      backoff = std::min(std::max(retryMin, backoff * 2), retryMax);
      if (!idle(signal, backoff)) return;
      continue;
    }
    setSync(selfFailure);
    if (selfFailure) {
      if (*selfFailure != told) log("account: the account server: " + *selfFailure + " (told again later; revocations still come)");
      told = *selfFailure;
    } else {
      told.clear();
    }
    backoff = 0;
    if (!idle(signal, 1)) return;
  }
}

void AccountMembership::tellSelf(const Record& record) {
  auto me = selfInfo_ ? selfInfo_() : std::nullopt;
  if (!me || me->linkId != record.linkId) return;
  Json body = selfBody(*me);
  std::string bytes = serialized(body);
  {
    std::lock_guard guard(lock_);
    if (sentSelf_ == bytes) return;
  }
  Answer answer = signedRequest(record, "POST", "/v1/computer/update", body, 15);
  if (answer.status != 200 && answer.status != 404)
    throw Failure::join(answer.status, "update refused (" + std::to_string(answer.status) + ")");
  std::lock_guard guard(lock_);
  sentSelf_ = bytes;
}

void AccountMembership::pull(const Record& record, int64_t wait) {
  std::string path = "/v1/computer/revocations?account=" + record.accountId + "&after=" + std::to_string(record.version) +
                     "&wait=" + std::to_string(wait);
  Answer answer = signedRequest(record, "GET", path, std::nullopt, double(wait) + 20);
  if (answer.status == 404)
    throw Failure::join(404, "it does not list this computer (kept as it is: only a signed list takes a computer out)");
  if (answer.status != 200)
    throw Failure::join(answer.status, "revocation list refused (" + std::to_string(answer.status) +
                                           (answer.status == 401 ? ": is this computer's clock right?" : "") + ")");
  const Json* list = member(answer.body, "list");
  if (!list || !list->is_string()) throw Failure::join(502, "no revocation list in the answer");
  const std::string token = list->get<std::string>();
  if (auto kid = AccountMembership::kid(token);
      kid && std::none_of(record.keys.begin(), record.keys.end(), [&](const Key& k) { return k.kid == *kid; }))
    refreshKeys(record, member(answer.body, "keys"));

  std::optional<Record> current = this->record();
  if (!current || current->accountId != record.accountId || current->server != record.server) return;
  Json claims = verify(token, wire_.revocationsType(), current->keys, current->server);
  if (claims["sub"] != current->accountId) throw Failure::ticket("not_owner");
  const Json* ver = member(claims, "ver");
  std::optional<int64_t> version;
  if (ver) version = integer(*ver);
  auto devices = entries(member(claims, "devices"));
  auto computers = entries(member(claims, "computers"));
  const Json* disabledValue = member(claims, "disabled");
  std::optional<int64_t> disabled;
  if (disabledValue && !disabledValue->is_null()) {
    disabled = integer(*disabledValue);
    if (!disabled) throw Failure::ticket("malformed");
  }
  if (!version || !devices || !computers) throw Failure::ticket("malformed");
  if (*version < current->version)
    throw Failure::join(409, "its revocation list is older than the one held here (was its data restored from a backup?): "
                             "revocations made since are NOT known here");
  std::string line;
  {
    std::lock_guard guard(lock_);
    if (!rec_ || !(*rec_ == *current)) return;
    bool out = std::any_of(computers->begin(), computers->end(), [&](const Revocation& r) { return r.id == current->linkId; });
    if (out) {
      rec_.reset();
      removeFile(path_);
      line = "account: account " + shortId(current->accountId) +
             " took this computer out (its signed list says so): it is in no account now";
    } else {
      if (current->synced && *version == current->version) return;
      rec_->synced = true;
      rec_->version = *version;
      rec_->devices = *devices;
      rec_->disabled = disabled;
      saveLocked();
      line = "account: revocation list #" + std::to_string(*version) + ": " + std::to_string(devices->size()) +
             " device(s)" + (disabled ? ", the account is disabled" : "");
    }
  }
  log(line);
  notifyChange();
}

bool AccountMembership::endorsed(std::string_view endorsement, const Key& key, const std::vector<Key>& by,
                                 std::string_view ns) {
  size_t first = endorsement.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = endorsement.find('.', first + 1);
  if (second == std::string_view::npos || endorsement.find('.', second + 1) != std::string_view::npos) return false;
  auto header = partJson(endorsement.substr(0, first));
  auto claims = partJson(endorsement.substr(first + 1, second - first - 1));
  auto signature = base64UrlDecode(endorsement.substr(second + 1));
  if (!header || !claims || !signature) return false;
  if ((*header)["alg"] != "EdDSA" || (*header)["typ"] != std::string(ns) + "-key-endorsement+jwt") return false;
  const Json* kid = member(*header, "kid");
  if (!kid || !kid->is_string()) return false;
  auto signer = std::find_if(by.begin(), by.end(), [&](const Key& k) { return k.kid == kid->get_ref<const std::string&>(); });
  if (signer == by.end()) return false;
  auto publicKey = base64UrlDecode(signer->x);
  if (!publicKey || crypto::ed25519KeyFault(*publicKey)) return false;
  if (!crypto::ed25519Verify(*publicKey, endorsement.substr(0, second), *signature)) return false;
  return (*claims)["kid"] == key.kid && (*claims)["x"] == key.x;
}

void AccountMembership::refreshKeys(const Record& record, const Json* offered) {
  std::vector<Key> candidates;
  auto readKeys = [&](const Json& list) {
    if (list.size() > 32) return;
    for (const Json& value : list)
      if (auto key = cleanKey(value)) candidates.push_back(*key);
  };
  if (offered && offered->is_array()) {
    readKeys(*offered);
  } else {
    double now = clock_.now();
    {
      std::lock_guard guard(lock_);
      if (now - keysFetchedAt_ < 60) return;
      keysFetchedAt_ = now;
    }
    AccountHttpAnswer answer = session_.send({"GET", record.server + "/.well-known/jwks.json", {}, std::nullopt, 10});
    if (answer.status != 200) return;
    Json set = parseJson(answer.body);
    const Json* keys = member(set, "keys");
    if (!keys || !keys->is_array()) return;
    readKeys(*keys);
  }
  std::vector<Key> held = record.keys;
  size_t before = held.size();
  for (bool grew = true; grew;) {
    grew = false;
    for (const Key& candidate : candidates) {
      if (std::any_of(held.begin(), held.end(), [&](const Key& k) { return k.kid == candidate.kid; })) continue;
      if (candidate.endorsement && endorsed(*candidate.endorsement, candidate, held, wire_.ns)) {
        held.push_back(candidate);
        grew = true;
      }
    }
  }
  if (held.size() == before) return;
  {
    std::lock_guard guard(lock_);
    if (!rec_ || !(*rec_ == record)) return;
    rec_->keys = held;
    saveLocked();
  }
  log("account: the account server has " + std::to_string(held.size() - before) +
      " new signing key(s), endorsed by one pinned here");
}

bool AccountMembership::leave() {
  std::optional<Record> held;
  bool anything;
  {
    std::lock_guard guard(lock_);
    anything = rec_.has_value() || broken_;
    held = std::exchange(rec_, std::nullopt);
    broken_ = false;
    removeFile(path_);
  }
  if (!anything) return false;
  notifyChange();
  if (held) {
    log("account: this computer left account " + shortId(held->accountId));
    try {
      signedRequest(*held, "POST", "/v1/computer/leave", Json::object(), 15);
    } catch (const std::exception&) {
      // Leaving is done here already; a server that did not hear it keeps a stale entry.
    }
  }
  return true;
}

}  // namespace kelo
