// Joining an account: by a join key in one request, or by a device code that a person of the
// account approves elsewhere and the person at this computer confirms.
#include "server/accounts/AccountMembership.h"

#include "base/Log.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace kelo {

namespace {

const std::string notHttps =
    "the account server is an https address (for example https://accounts.example.com)";
const std::string inAccount = "this computer is in an account already: leave it first";
const std::string noLinkEntry = "this computer has no Link entry yet: it cannot join an account";
const std::string cannotSign = "this computer's link key cannot sign";
const std::string notMembership = "the account server's answer is not a membership";

bool matchesAccountId(const Json* id) {
  static const std::regex pattern("^a_[A-Za-z0-9_-]{10,40}$");
  return id && id->is_string() && std::regex_match(id->get_ref<const std::string&>(), pattern);
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The first 64 characters of a string member, or nothing.
std::optional<std::string> name64(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  size_t count = 0, at = 0;
  while (at < text.size()) {
    if ((uint8_t(text[at]) & 0xC0) != 0x80 && count++ == 64) break;
    ++at;
  }
  return text.substr(0, at);
}

std::string errorOrStatus(const AccountMembership::Answer& answer) {
  const Json* error = member(answer.body, "error");
  return error && error->is_string() ? error->get<std::string>() : std::to_string(answer.status);
}

double numberOr(const Json& object, const char* name, double fallback) {
  const Json* value = member(object, name);
  return value && value->is_number() ? value->get<double>() : fallback;
}

// Letters and number characters in the Unicode sense, "_" and "-".
bool joinKeyTail(std::string_view tail) {
  int32_t at = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(tail.data());
  while (at < int32_t(tail.size())) {
    UChar32 c;
    U8_NEXT(bytes, at, int32_t(tail.size()), c);
    if (c < 0) return false;
    if (c == '_' || c == '-') continue;
    int8_t type = u_charType(c);
    bool letter = type >= U_UPPERCASE_LETTER && type <= U_OTHER_LETTER;
    bool number = type >= U_DECIMAL_DIGIT_NUMBER && type <= U_OTHER_NUMBER;
    if (!letter && !number) return false;
  }
  return true;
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

}  // namespace

AccountMembership::~AccountMembership() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    cancelPollLocked();
    threads.swap(pollThreads_);
  }
  for (std::thread& thread : threads) thread.join();
}

void AccountMembership::notifyChange() {
  std::function<void()> onChange;
  {
    std::lock_guard guard(lock_);
    onChange = onChange_;
  }
  if (onChange) onChange();
}

bool AccountMembership::takeKicked() {
  std::lock_guard guard(lock_);
  return std::exchange(kicked_, false);
}

std::optional<std::string> AccountMembership::sentSelf() const {
  std::lock_guard guard(lock_);
  return sentSelf_;
}

AccountMembership::Answer AccountMembership::post(const std::string& url, const Json& body) {
  AccountHttpRequest request{"POST", url, {{"Content-Type", "application/json"}}, serialized(body), 15};
  AccountHttpAnswer answer;
  try {
    answer = session_.send(request);
  } catch (const AccountHttp::TransportError& failure) {
    throw Failure::join(502, std::string("the account server is not answering (") + failure.what() + ")");
  }
  Json parsed = parseJson(answer.body);
  return {answer.status, parsed.is_object() ? std::move(parsed) : Json::object()};
}

void AccountMembership::adopt(const std::string& server, const SelfInfo& me, const Json& answer) {
  const Json* account = member(answer, "account");
  const Json* about = member(answer, "server");
  std::vector<Key> keys;
  if (const Json* list = about ? member(*about, "keys") : nullptr; list && list->is_array()) {
    for (const Json& key : *list)
      if (auto clean = cleanKey(key)) keys.push_back(*clean);
  }
  if (!account || !account->is_object() || !matchesAccountId(member(*account, "id"))) throw Failure::join(502, notMembership);
  if (!about || !about->is_object()) throw Failure::join(502, notMembership);
  const Json* url = member(*about, "url");
  if (!url || !url->is_string() || url->get_ref<const std::string&>() != server) throw Failure::join(502, notMembership);
  if (keys.empty()) throw Failure::join(502, notMembership);

  Record rec;
  rec.server = server;
  rec.keys = std::move(keys);
  rec.accountId = (*account)["id"].get<std::string>();
  rec.accountName = name64(*account, "name");
  rec.linkId = me.linkId;
  rec.joinedAt = double(clock_.wallMillis());
  rec.since = rec.joinedAt;
  if (const Json* computer = member(answer, "computer")) {
    const Json* joined = member(*computer, "joinedAt");
    if (joined && joined->is_number() && std::fabs(joined->get<double>() - rec.joinedAt) < 86'400'000.0)
      rec.since = joined->get<double>();
  }
  {
    std::lock_guard guard(lock_);
    if (rec_ || broken_) throw Failure::join(409, inAccount);
    rec_ = rec;
    sentSelf_ = serialized(selfBody(me));
    saveLocked();
    kicked_ = true;
    if (loopSignal_) loopSignal_->set(&PollSignal::kicked);
    pendingJoin_.reset();
    deviceCode_.clear();
    cancelPollLocked();
  }
  log("account: this computer joined account " + shortId(rec.accountId) +
      (rec.accountName ? " (" + *rec.accountName + ")" : "") + " at " + rec.server);
  notifyChange();
}

void AccountMembership::joinWithKey(std::string_view server, std::string_view key) {
  auto from = origin(server);
  if (!from) throw Failure::join(400, notHttps);
  if (joined()) throw Failure::join(409, inAccount);
  std::string prefix = wire_.ns + "_jk_";
  if (key.substr(0, std::min(key.size(), prefix.size())) != prefix || key.size() != prefix.size() + 43 ||
      !joinKeyTail(key.substr(prefix.size())))
    throw Failure::join(400, "that is not a join key");
  auto me = selfInfo_ ? selfInfo_() : std::nullopt;
  if (!me) throw Failure::join(409, noLinkEntry);
  auto proof = sign(me->linkId, wire_.joinKeyProofText(*from, me->linkId, key));
  if (!proof) throw Failure::join(409, cannotSign);
  Json body = selfBody(*me);
  body["key"] = std::string(key);
  body["linkId"] = me->linkId;
  body["proof"] = *proof;
  Answer answer = post(*from + "/v1/computers/join", body);
  if (answer.status != 200)
    throw Failure::join(answer.status == 429 ? 429 : 403, "the account server refused the key (" + errorOrStatus(answer) + ")");
  adopt(*from, *me, answer.body);
}

AccountMembership::PendingJoin AccountMembership::startJoin(std::string_view server) {
  auto from = origin(server);
  if (!from) throw Failure::join(400, notHttps);
  if (joined()) throw Failure::join(409, inAccount);
  auto me = selfInfo_ ? selfInfo_() : std::nullopt;
  if (!me) throw Failure::join(409, noLinkEntry);
  cancelJoin();
  Json body = selfBody(*me);
  body["linkId"] = me->linkId;
  Answer answer = post(*from + "/v1/computers/enroll", body);
  const Json* deviceCode = member(answer.body, "device_code");
  const Json* userCode = member(answer.body, "user_code");
  const Json* qr = member(answer.body, "qr");
  if (answer.status != 200 || !deviceCode || !deviceCode->is_string() || !userCode || !userCode->is_string() || !qr ||
      !qr->is_string())
    throw Failure::join(answer.status == 429 ? 429 : 502, "the account server gave no code (" + errorOrStatus(answer) + ")");
  double expiresIn = std::clamp(numberOr(answer.body, "expires_in", 600), 30.0, 3600.0);
  double interval = std::clamp(numberOr(answer.body, "interval", 2), 1.0, 30.0);
  PendingJoin join{*from, userCode->get<std::string>(), qr->get<std::string>(),
                   double(clock_.wallMillis()) + expiresIn * 1000.0, PendingJoin::State::waiting,
                   std::nullopt, std::nullopt};
  {
    std::lock_guard guard(lock_);
    pendingJoin_ = join;
    deviceCode_ = deviceCode->get<std::string>();
    cancelPollLocked();
    uint64_t generation = pollGeneration_;
    pollSignal_ = std::make_shared<PollSignal>();
    pollThreads_.emplace_back(
        [this, generation, signal = pollSignal_, interval] { pollJoin(generation, signal, interval); });
  }
  log("account: join code asked of " + *from);
  notifyChange();
  return join;
}

void AccountMembership::PollSignal::set(bool PollSignal::*flag) {
  {
    std::lock_guard guard(mutex);
    this->*flag = true;
  }
  wake.notify_all();
}

void AccountMembership::cancelPollLocked() {
  ++pollGeneration_;
  if (!pollSignal_) return;
  TimerId timer = 0;
  {
    std::lock_guard guard(pollSignal_->mutex);
    pollSignal_->cancelled = true;
    timer = std::exchange(pollSignal_->timer, 0);
  }
  pollSignal_->wake.notify_all();
  // Taken off the clock here rather than by the task, so that no sleep outlives the join.
  if (timer) clock_.cancel(timer);
  pollSignal_.reset();
}

void AccountMembership::failJoin(uint64_t generation, const std::string& error) {
  {
    std::lock_guard guard(lock_);
    if (generation != pollGeneration_ || !pendingJoin_) return;
    pendingJoin_->state = PendingJoin::State::failed;
    pendingJoin_->error = error;
  }
  notifyChange();
}

void AccountMembership::pollJoin(uint64_t generation, std::shared_ptr<PollSignal> signal, double interval) {
  // Called with lock_ held.
  auto current = [&] { return generation == pollGeneration_ && !stopping_; };
  while (true) {
    {
      // The sleep is a timer of the clock, so a test's manual clock ends it exactly.
      std::unique_lock wait(signal->mutex);
      if (signal->cancelled) return;
      signal->fired = false;
      signal->timer = clock_.schedule(clock_.now() + interval, [signal] { signal->set(&PollSignal::fired); });
      signal->wake.wait(wait, [&] { return signal->fired || signal->cancelled; });
      signal->timer = 0;
      if (signal->cancelled) return;
    }
    PendingJoin join;
    std::string code;
    {
      std::lock_guard guard(lock_);
      if (!current() || !pendingJoin_) return;
      join = *pendingJoin_;
      code = deviceCode_;
    }
    if (join.state == PendingJoin::State::failed) return;
    if (double(clock_.wallMillis()) >= join.expiresAt) {
      failJoin(generation, "the code expired");
      return;
    }
    if (join.state == PendingJoin::State::approved) continue;
    Answer answer;
    try {
      answer = post(join.server + "/v1/computers/poll", {{"device_code", code}});
    } catch (const Failure&) {
      continue;
    }
    {
      std::lock_guard guard(lock_);
      if (!current() || !pendingJoin_ || deviceCode_ != code) return;
    }
    const Json* status = member(answer.body, "status");
    if (answer.status == 200 && status && *status == "approved") {
      const Json* claimant = member(answer.body, "claimant");
      const Json* account = claimant ? member(*claimant, "account") : nullptr;
      if (!account || !account->is_object() || !matchesAccountId(member(*account, "id"))) {
        failJoin(generation, "the account server's answer names no account");
        return;
      }
      Claimant who{(*account)["id"].get<std::string>(), name64(*account, "name"), std::nullopt, name64(*claimant, "by")};
      if (const Json* idp = member(*claimant, "idp")) who.idpName = name64(*idp, "name");
      const Json* confirmBy = member(answer.body, "confirmBy");
      {
        std::lock_guard guard(lock_);
        if (!current() || !pendingJoin_) return;
        pendingJoin_->state = PendingJoin::State::approved;
        pendingJoin_->claimant = who;
        if (confirmBy && confirmBy->is_number()) pendingJoin_->expiresAt = confirmBy->get<double>();
      }
      notifyChange();
      log("account: join approved by account " + shortId(who.accountId) + "; waiting for the confirmation on this computer");
      continue;
    }
    const Json* error = member(answer.body, "error");
    std::string code2 = error && error->is_string() ? error->get<std::string>() : "";
    if (code2 == "authorization_pending") continue;
    if (code2 == "slow_down") {
      interval = std::min(interval + 1, 30.0);
      continue;
    }
    if (answer.status >= 500 || answer.status == 429 || answer.status == 0) continue;
    failJoin(generation, code2 == "access_denied"   ? "declined"
                         : code2 == "expired_token" ? "the code expired"
                                                    : "the account server said " +
                                                          (code2.empty() ? std::to_string(answer.status) : code2));
    return;
  }
}

void AccountMembership::confirmJoin() {
  std::optional<PendingJoin> join;
  std::string code;
  {
    std::lock_guard guard(lock_);
    join = pendingJoin_;
    code = deviceCode_;
  }
  if (!join || join->state != PendingJoin::State::approved || !join->claimant)
    throw Failure::join(409, "nothing approved to confirm");
  auto me = selfInfo_ ? selfInfo_() : std::nullopt;
  if (!me) throw Failure::join(409, "this computer has no Link entry");
  auto proof = sign(me->linkId, wire_.joinProofText(join->server, me->linkId, join->claimant->accountId, code));
  if (!proof) throw Failure::join(409, cannotSign);
  Answer answer = post(join->server + "/v1/computers/confirm", {{"device_code", code}, {"proof", *proof}});
  if (answer.status != 200)
    throw Failure::join(502, "the account server refused the confirmation (" + errorOrStatus(answer) + ")");
  const Json* account = member(answer.body, "account");
  const Json* id = account ? member(*account, "id") : nullptr;
  if (!id || !id->is_string() || id->get_ref<const std::string&>() != join->claimant->accountId)
    throw Failure::join(502, "the account server confirmed another account than the one shown");
  adopt(join->server, *me, answer.body);
}

void AccountMembership::cancelJoin() {
  std::optional<PendingJoin> join;
  std::string code;
  {
    std::lock_guard guard(lock_);
    join = std::exchange(pendingJoin_, std::nullopt);
    code = std::exchange(deviceCode_, std::string());
    cancelPollLocked();
  }
  if (!join) return;
  notifyChange();
  if (join->state == PendingJoin::State::failed) return;
  try {
    post(join->server + "/v1/computers/decline", {{"device_code", code}});
  } catch (const Failure&) {
    // A server that does not hear the decline lets the code expire on its own.
  }
}

}  // namespace kelo
