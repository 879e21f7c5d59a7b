// Feeds arbitrary bytes to the link call readers: the response-head parser passes on every
// byte after the head unchanged and keeps lower-case names without "connection"; the request
// builder always gives an upper-case method and a path that starts with "/".
#include "server/host/routes/Router.h"
#include "server/host/http/HTTPResponseParser.h"
#include "Promise.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.size() / 2;
  kelo::HTTPResponseParser parser;
  std::string body = parser.feed(text.substr(0, cut));
  body += parser.feed(text.substr(cut));
  size_t mark = text.find("\r\n\r\n");
  check(parser.status.has_value() == (mark != std::string::npos));
  if (mark != std::string::npos) check(body == text.substr(mark + 4));
  for (auto& [name, value] : parser.headers) {
    check(name != "connection");
    for (char c : name) check(!(c >= 'A' && c <= 'Z'));
  }
  kelo::HTTPRequest request = kelo::Router::linkRequest("get", text, {{"X-A", "1"}}, "", nullptr);
  check(request.method == "GET" && !request.path.empty() && request.path[0] == '/');
  check(request.headers.count("x-a") == 1);
  auto items = kelo::Router::queryItems(text);
  (void)items;
  return 0;
}
