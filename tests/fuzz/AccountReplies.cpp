// Feeds arbitrary bytes as the account server's answers: to a join by key (status 200, so the
// answer alone decides) and to a device-code enrollment. A join either adopts a membership
// that meets the record's rules or refuses with its own statuses and texts; an enrollment
// either gives a waiting join with a clamped expiry or refuses with 429 or 502.
#include "Promise.h"

#include "base/async/Clock.h"
#include "base/text/Encoding.h"
#include "server/accounts/AccountMembership.h"
#include "support/TempFolder.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace {

using kelo::AccountMembership;

struct OneAnswer : kelo::AccountHttp {
  kelo::AccountHttpAnswer send(const kelo::AccountHttpRequest& request) override {
    if (request.url.find("/decline") != std::string::npos) return {200, ""};
    return {200, answer};
  }
  std::string answer;
};

// Removed at the process's exit.
const std::string& folder() {
  static const kelo::TempFolder home{"kelo-fuzz-account"};
  static const std::string path = [] {
    std::ofstream(home / "link-key", std::ios::binary) << std::string(32, '\x05');
    return home.path.string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelo::ManualClock clock;
  static OneAnswer http;
  http.answer.assign(reinterpret_cast<const char*>(data), size);
  const std::string path = folder() + "/account.json";
  std::filesystem::remove(path);
  AccountMembership::Options options{path, folder() + "/link-key", "kelo", &clock, &http, nullptr};
  AccountMembership probe(options);
  const std::string linkId = probe.linkKey()->linkId;
  options.selfInfo = [linkId] { return AccountMembership::SelfInfo{linkId, "Desk", {}, {}, kelo::Json::object()}; };
  const std::string server = "https://accounts.example";
  {
    AccountMembership membership(options);
    try {
      membership.joinWithKey(server, "kelo_jk_" + std::string(43, 'K'));
      auto rec = membership.record();
      check(rec && rec->server == server && !rec->keys.empty() && rec->linkId == linkId);
      check(rec->accountName.value_or("").size() <= 64 * 4);
      auto again = AccountMembership::readFile(AccountMembership::fileText(*rec, "kelo"), "kelo");
      check(again.record && *again.record == *rec);
    } catch (const AccountMembership::Failure& failure) {
      check(failure.kind() == AccountMembership::Failure::Kind::join);
      check(std::string(failure.what()) == "the account server's answer is not a membership");
      check(failure.status() == 502 && !membership.joined());
    }
  }
  std::filesystem::remove(path);
  {
    AccountMembership membership(options);
    try {
      auto join = membership.startJoin(server);
      double ahead = (join.expiresAt - double(clock.wallMillis())) / 1000.0;
      check(ahead >= 30 && ahead <= 3600);
      check(join.state == AccountMembership::PendingJoin::State::waiting && join.server == server);
      membership.cancelJoin();
    } catch (const AccountMembership::Failure& failure) {
      check(failure.status() == 502);
      check(std::string(failure.what()).rfind("the account server gave no code (", 0) == 0);
    }
  }
  return 0;
}
