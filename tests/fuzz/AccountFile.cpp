// Feeds arbitrary bytes to the membership file reader: a record it gives meets the file's
// rules (a canonical server, a usable key, a well-formed account id and link id) and survives
// a write and a second read unchanged.
#include "Promise.h"

#include "server/accounts/AccountMembership.h"

#include <regex>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelo::AccountMembership;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = AccountMembership::readFile(text, "kelo");
  if (!read.record) return 0;
  check(!read.malformed);
  const AccountMembership::Record& rec = *read.record;
  check(!rec.keys.empty());
  check(AccountMembership::origin(rec.server) == rec.server);
  check(rec.linkId.size() == 64);
  static const std::regex accountId("^a_[A-Za-z0-9_-]{10,40}$");
  check(std::regex_match(rec.accountId, accountId));
  for (const auto& key : rec.keys) check(key.kid.size() <= 64 * 4);
  auto again = AccountMembership::readFile(AccountMembership::fileText(rec, "kelo"), "kelo");
  check(again.record && *again.record == rec);
  return 0;
}
