// Feeds arbitrary text to the query reading of the terminal routes. The items must be text
// (valid UTF-8), written out again they must read back the same, and GET /term's reading of
// them must keep its defaults for what is missing.
#include "server/host/http/RequestTarget.h"
#include "server/host/routes/Router.h"
#include "server/terminal/LinkTerminal.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto items = kelo::Router::queryItems(query);
  std::string again;
  for (const auto& [name, value] : items) {
    if (kelo::repairUTF8(name) != name || kelo::repairUTF8(value) != value) std::abort();
    again += (again.empty() ? "" : "&") + encode(name) + "=" + encode(value);
  }
  if (!items.empty() && kelo::Router::queryItems(again) != items) std::abort();

  auto open = kelo::LinkTerminal::parseOpenQuery(items);
  if (!items.count("cols") && open.cols != 80) std::abort();
  if (!items.count("rows") && open.rows != 24) std::abort();
  if (open.sized != (items.count("cols") && items.count("rows"))) std::abort();
  if (open.since && !items.count("since")) std::abort();
  if (open.cwd.has_value() != (items.count("cwd") > 0)) std::abort();
  return 0;
}
