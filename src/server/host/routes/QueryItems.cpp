#include "server/host/http/RequestTarget.h"
#include "server/host/routes/Router.h"

namespace kelo::Router {

std::map<std::string, std::string> queryItems(std::string_view query) {
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  // The same reading as a request target's query; a target that is not a valid URL keeps
  // no query at all.
  auto parsed = RequestTarget::parse("/?" + std::string(query));
  if (query.empty()) return {};
  // Names and values are text: escapes that decode to bytes that are not UTF-8 make a query
  // that cannot be read.
  for (const auto& [name, value] : parsed.query) {
    if (repairUTF8(name) != name || repairUTF8(value) != value) return {};
  }
  return parsed.query;
}

}  // namespace kelo::Router
