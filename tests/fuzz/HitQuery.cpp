// Feeds arbitrary query values to the checks of GET /hit: "x", "y" and "display", one per line.
// Each must give a number in range, which reads back the same when written out, or refuse with
// its own 400 message.
#include "server/desktop/hit/HitRoute.h"
#include "server/host/http/HTTPError.h"
#include "server/host/http/HTTPRequest.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kelo::HTTPRequest request;
  for (const char* name : {"x", "y", "display"}) {
    size_t end = input.find('\n');
    request.query[name] = std::string(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  for (const char* name : {"x", "y"}) {
    try {
      double value = kelo::Router::unitParameter(request, name);
      if (!(value >= 0 && value <= 1)) std::abort();
      char written[64];
      std::snprintf(written, sizeof written, "%.17g", value);
      kelo::HTTPRequest again;
      again.query[name] = written;
      if (kelo::Router::unitParameter(again, name) != value) std::abort();
    } catch (const kelo::HTTPError& error) {
      const std::string n(name);
      if (error.status != 400) std::abort();
      if (error.message != n + " is required" && error.message != n + " must be a number in 0…1") std::abort();
      if ((error.message == n + " is required") != request.query[name].empty()) std::abort();
    }
  }
  try {
    request.integer("display");
  } catch (const kelo::HTTPError& error) {
    if (error.status != 400 || error.message != "display must be an integer") std::abort();
  }
  return 0;
}
