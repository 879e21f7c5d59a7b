#include "server/accounts/RemoteDevices.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/Log.h"
#include "base/system/PrivateFile.h"
#include "base/Random.h"
#include "server/accounts/RemoteIdentity.h"

#include <fcntl.h>
#include <stdio.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace kelo {
namespace {

const std::string badIdText = "device.id must be 8\u201364 of A\u2013Z a\u2013z 0\u20139 _ -";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool isHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The token's hash as 64 lower-case hex digits, without a trip to the heap: the lookup of
// every link session starts here.
struct TokenHash {
  char hex[64];
  explicit TokenHash(std::string_view token) {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char digest[32];
    crypto::sha256(token, digest);
    for (int i = 0; i < 32; ++i) {
      hex[2 * i] = digits[digest[i] >> 4];
      hex[2 * i + 1] = digits[digest[i] & 15];
    }
  }
  std::string_view view() const { return {hex, 64}; }
};

bool isLineBreakOrNul(UChar32 c) {
  return c == 0 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The white-space class of names: tab and the space separators.
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// The characters (grapheme clusters) of `units` as [start, end) offsets.
std::vector<std::pair<int32_t, int32_t>> characters(const icu::UnicodeString& units) {
  std::vector<std::pair<int32_t, int32_t>> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && it) {
    it->setText(units);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
      out.emplace_back(start, end);
  } else {
    for (int32_t i = 0; i < units.length(); i = units.moveIndex32(i, 1)) out.emplace_back(i, units.moveIndex32(i, 1));
  }
  return out;
}

// Moves the unreadable file at `path` to the first free "<path>.bad", "<path>.bad.2", …
// without replacing anything there. Returns the new path, or throws std::system_error.
std::string moveAside(const std::string& path) {
  for (int n = 1; n <= 1000; ++n) {
    std::string to = path + ".bad" + (n == 1 ? "" : "." + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category());
  }
  throw std::system_error(EEXIST, std::generic_category());
}

}  // namespace

std::string RemoteDevices::LinkCheck::name() const {
  switch (outcome) {
    case Outcome::accepted: return "accepted";
    case Outcome::otherKey: return "otherKey";
    case Outcome::unknownToken: return "unknownToken";
  }
  return "";
}

RemoteDevices::PairError::PairError(Kind kind, std::string message)
    : std::runtime_error(kind == Kind::badDevice ? message
                         : kind == Kind::badCode ? std::string("badCode")
                                                 : std::string("full")),
      kind_(kind) {}

std::string RemoteDevices::PairError::name() const {
  switch (kind_) {
    case Kind::badDevice: return "badDevice";
    case Kind::badCode: return "badCode";
    case Kind::full: return "full";
  }
  return "";
}

RemoteDevices::RemoteDevices(std::string path, Clock& clock) : path_(std::move(path)), clock_(clock) { load(); }

void RemoteDevices::load() {
  std::string text;
  std::string fault;
  try {
    text = readPrivateFile(path_);
  } catch (const PrivateFileError& failure) {
    if (failure.missing()) return;
    fault = failure.reason();
  }
  if (fault.empty()) {
    if (auto devices = parseFile(text)) {
      devices_ = std::move(*devices);
      return;
    }
    fault = "not a devices file";
  }
  try {
    std::string aside = moveAside(path_);
    log("remote: cannot read " + path_ + " (" + fault + "); moved it to " + aside + " and started with no devices");
  } catch (const std::system_error& failure) {
    saveBlocked_ = "it could not be read (" + fault + ") nor moved aside (" + failure.code().message() + ")";
    log("remote: cannot read " + path_ + " (" + fault + ") nor move it aside (" + failure.code().message() +
        "); paired devices will not be saved over it");
  }
}

std::optional<AccountGrant> RemoteDevices::grantFrom(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto acc = value.find("acc"), dev = value.find("dev"), tat = value.find("tat"), sx = value.find("sx");
  if (acc == value.end() || !acc->is_string() || dev == value.end() || !dev->is_string()) return std::nullopt;
  if (tat == value.end() || !tat->is_number_integer() || sx == value.end() || !sx->is_number_integer())
    return std::nullopt;
  // An unsigned value past the signed range is no grant time.
  if ((tat->is_number_unsigned() && tat->get<uint64_t>() > uint64_t(INT64_MAX)) ||
      (sx->is_number_unsigned() && sx->get<uint64_t>() > uint64_t(INT64_MAX)))
    return std::nullopt;
  return AccountGrant{acc->get<std::string>(), dev->get<std::string>(), tat->get<int64_t>(), sx->get<int64_t>()};
}

std::optional<std::vector<RemoteDevice>> RemoteDevices::parseFile(std::string_view text) {
  Json root = parseJson(text);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  auto list = root.find("devices");
  if (list == root.end() || !list->is_array()) return std::nullopt;
  for (const Json& entry : *list)
    if (!entry.is_object()) return std::nullopt;
  std::vector<RemoteDevice> out;
  for (const Json& entry : *list) {
    auto id = entry.find("id"), hash = entry.find("tokenHash"), pairedAt = entry.find("pairedAt");
    if (id == entry.end() || !id->is_string()) continue;
    if (hash == entry.end() || !hash->is_string() || hash->get_ref<const std::string&>().size() != 64) continue;
    if (pairedAt == entry.end() || !pairedAt->is_number()) continue;
    RemoteDevice device;
    if (auto account = entry.find("account"); account != entry.end()) {
      device.account = grantFrom(*account);
      if (!device.account) continue;
    }
    device.id = id->get<std::string>();
    device.tokenHash = hash->get<std::string>();
    device.pairedAt = pairedAt->get<double>();
    auto name = entry.find("name");
    device.name = name != entry.end() && name->is_string() ? name->get<std::string>() : device.id;
    if (auto seen = entry.find("lastSeenAt"); seen != entry.end() && seen->is_number())
      device.lastSeenAt = seen->get<double>();
    if (auto key = entry.find("linkKey"); key != entry.end() && key->is_string()) device.linkKey = key->get<std::string>();
    out.push_back(std::move(device));
  }
  return out;
}

std::string RemoteDevices::fileText(const std::vector<RemoteDevice>& devices) {
  Json list = Json::array();
  for (const RemoteDevice& device : devices) {
    Json entry = device.json();
    entry["tokenHash"] = device.tokenHash;
    if (device.linkKey) entry["linkKey"] = *device.linkKey;
    list.push_back(std::move(entry));
  }
  return JsonWriter::pretty(Json{{"version", 1}, {"devices", std::move(list)}});
}

void RemoteDevices::saveLocked() {
  if (saveBlocked_) {
    log("remote: not saving " + path_ + ": " + *saveBlocked_);
    return;
  }
  std::string text = fileText(devices_);
  // The writer's "{}" for a value it cannot write would forget every device.
  if (text == "{}") {
    log("remote: not saving " + path_ + ": the device list cannot be written as JSON");
    return;
  }
  try {
    RemoteIdentity::writePrivate(text, path_);
  } catch (const std::exception& failure) {
    log(std::string("remote: ") + failure.what());
  }
}

void RemoteDevices::changed() {
  std::function<void()> callback;
  {
    std::lock_guard guard(lock_);
    callback = onChange_;
  }
  if (callback) callback();
}

void RemoteDevices::setOnChange(std::function<void()> onChange) {
  std::lock_guard guard(lock_);
  onChange_ = std::move(onChange);
}

std::vector<RemoteDevice> RemoteDevices::list() const {
  std::lock_guard guard(lock_);
  return devices_;
}

bool RemoteDevices::isEmpty() const {
  std::lock_guard guard(lock_);
  return devices_.empty();
}

bool RemoteDevices::isPaired(const std::string& id) const {
  std::lock_guard guard(lock_);
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const RemoteDevice& d) { return d.id == id && !d.account; });
}

std::optional<RemoteDevices::PairingCode> RemoteDevices::pairingCode() {
  std::lock_guard guard(lock_);
  return liveCodeLocked();
}

std::optional<RemoteDevices::PairingCode> RemoteDevices::liveCodeLocked() {
  if (!code_) return std::nullopt;
  if (code_->expiresAt <= nowMillis()) {
    code_.reset();
    return std::nullopt;
  }
  return code_;
}

RemoteDevices::PairingCode RemoteDevices::startPairing() {
  PairingCode code{random(16), 0};
  {
    std::lock_guard guard(lock_);
    code.expiresAt = nowMillis() + codeTTL * 1000;
    code_ = code;
    wrongCodes_ = 0;
  }
  changed();
  return code;
}

void RemoteDevices::stopPairing() {
  bool held;
  {
    std::lock_guard guard(lock_);
    held = code_.has_value();
    code_.reset();
  }
  if (held) changed();
}

std::string RemoteDevices::addLocked(const std::string& id, const std::string& name, std::optional<std::string> linkKey,
                                     std::optional<AccountGrant> grant, double now) {
  std::string token = random(32);
  std::erase_if(devices_, [&](const RemoteDevice& d) { return d.id == id; });
  RemoteDevice device;
  device.id = id;
  device.name = name;
  device.pairedAt = now;
  device.lastSeenAt = now;
  device.tokenHash = hash(token);
  device.linkKey = std::move(linkKey);
  device.account = std::move(grant);
  devices_.push_back(std::move(device));
  saveLocked();
  return token;
}

std::string RemoteDevices::pair(const std::string& code, const std::string& id, const std::string& name,
                                const std::optional<std::string>& linkKey) {
  if (!validId(id)) throw PairError(PairError::Kind::badDevice, badIdText);
  std::string cleaned = cleanName(name);
  std::optional<std::string> key = linkKey ? std::optional(lower(*linkKey)) : std::nullopt;
  std::unique_lock guard(lock_);
  double t = nowMillis();
  auto invite = std::find_if(invites_.begin(), invites_.end(), [&](const auto& entry) {
    return constantTimeEqual(entry.first, code) && entry.second.expiresAt > t;
  });
  if (invite != invites_.end()) {
    if (invite->second.deviceId != id || !key || invite->second.linkKey != *key)
      throw PairError(PairError::Kind::badCode);
  } else {
    auto live = liveCodeLocked();
    if (!live || !constantTimeEqual(live->code, code)) {
      if (live && ++wrongCodes_ >= maxCodeAttempts) code_.reset();
      guard.unlock();
      changed();
      throw PairError(PairError::Kind::badCode);
    }
  }
  // Counted before anything is removed, so that a refusal leaves the list as it was.
  size_t others = std::count_if(devices_.begin(), devices_.end(), [&](const RemoteDevice& d) { return d.id != id; });
  if (others >= maxDevices) throw PairError(PairError::Kind::full);
  if (invite != invites_.end()) {
    invites_.erase(invite);
  } else {
    code_.reset();
  }
  std::string token = addLocked(id, cleaned, key, std::nullopt, t);
  guard.unlock();
  changed();
  return token;
}

RemoteDevices::PairingCode RemoteDevices::invite(const std::string& id, const std::string& linkKey) {
  if (!validId(id)) throw PairError(PairError::Kind::badDevice, badIdText);
  std::string key = lower(linkKey);
  if (!isHex64(key)) throw PairError(PairError::Kind::badDevice, "linkKey must be 64 hex digits");
  std::lock_guard guard(lock_);
  double t = nowMillis();
  std::erase_if(invites_, [&](const auto& entry) { return entry.second.expiresAt <= t || entry.second.deviceId == id; });
  if (invites_.size() >= maxInvites) throw PairError(PairError::Kind::full);
  std::string code = random(16);
  double expiresAt = t + inviteTTL * 1000;
  invites_[code] = Invite{id, key, expiresAt};
  return PairingCode{code, expiresAt};
}

std::string RemoteDevices::admit(const std::string& id, const std::string& name, const std::string& linkKey,
                                 const AccountGrant& grant) {
  if (!validId(id)) throw PairError(PairError::Kind::badDevice, badIdText);
  std::string key = lower(linkKey);
  std::string_view digits = key;
  if (digits.starts_with("dtls-sha256:")) digits.remove_prefix(12);
  if (!isHex64(digits))
    throw PairError(PairError::Kind::badDevice,
                    "the link key must be 64 hex digits, or a browser's dtls-sha256: and 64 hex digits");
  std::string cleaned = cleanName(name);
  std::unique_lock guard(lock_);
  // A ticket replaces only the same account device, never a phone that paired by code.
  for (const RemoteDevice& d : devices_) {
    if (d.id == id && !(d.account && d.account->acc == grant.acc && d.account->dev == grant.dev))
      throw PairError(PairError::Kind::badDevice, "this device id is taken");
  }
  size_t others = std::count_if(devices_.begin(), devices_.end(), [&](const RemoteDevice& d) { return d.id != id; });
  if (others >= maxDevices) throw PairError(PairError::Kind::full);
  std::string token = addLocked(id, cleaned, key, grant, nowMillis());
  guard.unlock();
  changed();
  return token;
}

RemoteDevice* RemoteDevices::stampLocked(std::string_view tokenHash) {
  double t = nowMillis();
  // Most hashes differ in their first digit; the whole comparison is left for the rest.
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const RemoteDevice& d) {
    return !d.tokenHash.empty() && d.tokenHash[0] == tokenHash[0] && d.tokenHash == tokenHash;
  });
  if (it == devices_.end()) return nullptr;
  if (it->account && !(t / 1000 < double(it->account->sx))) return nullptr;
  bool save = !it->lastSeenAt || *it->lastSeenAt <= t - 3600 * 1000;
  it->lastSeenAt = t;
  if (save) saveLocked();
  return &*it;
}

std::optional<RemoteDevice> RemoteDevices::authenticate(const std::string& token) {
  TokenHash h(token);
  std::lock_guard guard(lock_);
  RemoteDevice* device = stampLocked(h.view());
  if (!device) return std::nullopt;
  return *device;
}

RemoteDevices::LinkCheck RemoteDevices::authenticateLink(const std::string& token, const std::string& key) {
  TokenHash h(token);
  // One hold of the lock from the token to the key, so that no removal slips in between.
  std::lock_guard guard(lock_);
  RemoteDevice* device = stampLocked(h.view());
  if (!device) return {};
  if (device->linkKey) {
    const std::string& pinned = *device->linkKey;
    bool same = pinned.size() == key.size() &&
                std::equal(pinned.begin(), pinned.end(), key.begin(), [](char a, char b) {
                  return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
                });
    return {same ? LinkCheck::Outcome::accepted : LinkCheck::Outcome::otherKey, *device};
  }
  device->linkKey = lower(key);
  LinkCheck check{LinkCheck::Outcome::accepted, *device};
  saveLocked();
  return check;
}

size_t RemoteDevices::prune(const std::function<bool(const AccountGrant&)>& keep) {
  size_t removed;
  {
    std::lock_guard guard(lock_);
    double t = nowMillis() / 1000;
    removed = std::erase_if(devices_, [&](const RemoteDevice& d) {
      return d.account && !(t < double(d.account->sx) && keep(*d.account));
    });
    if (removed > 0) saveLocked();
  }
  if (removed > 0) changed();
  return removed;
}

bool RemoteDevices::remove(const std::string& id) {
  size_t removed;
  {
    std::lock_guard guard(lock_);
    removed = std::erase_if(devices_, [&](const RemoteDevice& d) { return d.id == id; });
    if (removed > 0) saveLocked();
  }
  if (removed > 0) changed();
  return removed > 0;
}

std::string RemoteDevices::random(size_t count) { return base64UrlEncode(randomBytes(count)); }

bool RemoteDevices::validId(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

std::string RemoteDevices::cleanName(std::string_view name) {
  icu::UnicodeString units = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size())));
  icu::UnicodeString kept;
  for (auto [start, end] : characters(units))
    if (!isLineBreakOrNul(units.char32At(start))) kept.append(units, start, end - start);
  int32_t begin = 0, finish = kept.length();
  while (begin < finish && isBlank(kept.char32At(begin))) begin = kept.moveIndex32(begin, 1);
  while (finish > begin) {
    int32_t last = kept.moveIndex32(finish, -1);
    if (!isBlank(kept.char32At(last))) break;
    finish = last;
  }
  icu::UnicodeString trimmed(kept, begin, finish - begin);
  if (trimmed.isEmpty()) return "iPhone";
  auto parts = characters(trimmed);
  if (parts.size() > 64) trimmed.truncate(parts[64].first);
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

bool RemoteDevices::constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string RemoteDevices::hash(std::string_view text) { return crypto::sha256Hex(text); }

}  // namespace kelo
