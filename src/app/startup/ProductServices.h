#pragma once

#include "base/system/Environment.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

// The default service endpoints that both roles of the program put into the environment, so
// that the service child started by the app inherits them.
namespace ProductServices {

// The build's endpoint settings; any of them may be empty.
struct Settings {
  std::string relayHost;
  std::string relayToken;
  std::string signalHost;
  std::string webAppHost;
};

// Variable name and default value. A row whose value is empty is never applied.
using Table = std::vector<std::pair<std::string, std::string>>;

// KELO_LINK_RELAYS "https://<relay>/?token=<token>", KELO_LINK_STUN "<relay>:3478",
// KELO_SIGNAL_URL "wss://<signal>", KELO_WEBAPP_URL "https://<webapp>/app/". A row whose
// settings are not all given has an empty value.
Table environmentFor(const Settings& settings);

// The table of this build's settings.
const Table& environment();

// Sets each variable of `table` with a non-empty value when the process environment does not
// have it at all; a variable that is present, even empty, stays as it is.
void apply(const Table& table);
void apply();

// The account server: KELO_ACCOUNT_URL when present (even empty), else "https://" + the
// build's account host; absent when neither exists.
std::optional<std::string> account(const Environment& environment, const std::string& accountHost);
std::optional<std::string> account();

// This build's own value of the variable `name` (a row of the table, or KELO_ACCOUNT_URL
// from the build's account host); "" when the build has none.
std::string builtIn(const std::string& name);

// The browser link that joins a Mac by `code`: the web application's base (KELO_WEBAPP_URL,
// else the table's row) with "/" ensured, then "join#" and the code without its dashes.
std::optional<std::string> joinLink(const std::string& code, const Environment& environment, const Table& table);
std::optional<std::string> joinLink(const std::string& code);

// The join page as the instructions write it, without scheme: the build's web application
// host (else the host of KELO_WEBAPP_URL) and "/app/join".
std::string joinPageAddress();

}  // namespace ProductServices
}  // namespace kelo
