// Address texts a link user or peer gives: socket addresses, relay URLs (with their tokens),
// endpoint ids. Each reader gives a value that reads back the same from its own text, or fails
// with InvalidArgument; a relay token never shows in a redacted text.
#include "Promise.h"
#include "link/core/LinkError.h"
#include "link/core/endpoint/AddrParse.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/endpoint/Relays.h"

#include <cctype>
#include <cstdlib>
#include <string>

using namespace kk_link;

namespace {

// True when an item of the URL's query (after the first '?', before the first '#') is exactly
// "token=" and `token`.
bool tokenItemWritesItself(const std::string& text, const std::string& token) {
  size_t q = text.find('?');
  if (q == std::string::npos) return false;
  std::string query = text.substr(q + 1, text.find('#', q) == std::string::npos ? std::string::npos
                                                                                : text.find('#', q) - q - 1);
  for (size_t at = 0; at <= query.size();) {
    size_t amp = query.find('&', at);
    if (query.substr(at, amp == std::string::npos ? std::string::npos : amp - at) == "token=" + token) return true;
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return false;
}

bool alnum(const std::string& s) {
  if (s.size() < 8) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

void invalidArgumentOnly(const error::LinkError& e) { check(e.kind() == error::ErrorKind::InvalidArgument); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto address = endpoint::parse_socket_addr(text)) {
    std::string again = address->address().is_v6() ? "[" + address->address().to_string() + "]:" +
                                                         std::to_string(address->port())
                                                   : address->address().to_string() + ":" +
                                                         std::to_string(address->port());
    check(endpoint::parse_socket_addr(again) == address);
  }

  try {
    auto entries = endpoint::parse_relay_configs({text});
    for (const auto& entry : entries) {
      // The query is gone; a fragment, which may hold any character, stays.
      check(entry.url.substr(0, entry.url.find('#')).find('?') == std::string::npos);
      // A token of letters and digits written as itself in its query item, and nowhere else in
      // the text, must be gone from the redacted text (others could be spelt by the URL's own
      // characters around it; a percent-encoded one by the scheme, the host or another item).
      if (entry.token && alnum(*entry.token) && entry.token->find("REDACTED") == std::string::npos &&
          tokenItemWritesItself(text, *entry.token) && text.find(*entry.token) == text.rfind(*entry.token)) {
        check(endpoint::redact_relay_url(text).find(*entry.token) == std::string::npos);
      }
    }
  } catch (const error::LinkError& e) {
    invalidArgumentOnly(e);
    // The refusal quotes the text with its tokens redacted, never as given.
    check(e.message().rfind("relay " + endpoint::redact_relay_url(text) + ": ", 0) == 0);
  }

  try {
    std::string id = binding::parse_endpoint_id(text);
    check(id.size() == 32);
    check(binding::parse_endpoint_id(binding::endpoint_id_text(id)) == id);
  } catch (const error::LinkError& e) {
    invalidArgumentOnly(e);
  }
  return 0;
}
