// Feeds arbitrary request heads to the HTTP reader and, for GET /audio/stats, to the route
// table: the statistics answer 200 with their members whatever the query and headers, and
// never start a capture. The first byte's low bit also picks a KELO_AUDIO value to judge.
#include "server/audio/capture/AudioRegistry.h"
#include "server/audio/stream/AudioWire.h"
#include "server/host/routes/Router.h"
#include "support/CapturingTransport.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelo;
  std::string input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && (input[0] & 1)) {
    (void)AudioWire::enabledValue(input.substr(1));
    return 0;
  }
  auto transport = std::make_shared<CapturingTransport>(input);
  Connection connection(transport);
  HTTPRequest request;
  try {
    request = connection.readHead(true).first;
  } catch (const std::exception&) {
    return 0;  // refused by the reader: not the route's business
  }
  if (request.method != "GET" || request.path != "/audio/stats") return 0;
  try {
    Router::handle(request, connection);
  } catch (...) {
    std::abort();
  }
  if (transport->status() != 200) std::abort();
  Json body = transport->json();
  for (const char* key : {"enabled", "running", "starts", "failures", "lastError", "serviceRestarts", "watchdog",
                          "videoOffset"}) {
    if (!body.contains(key)) std::abort();
  }
  if (body["running"] != false || AudioRegistry::shared()->current()) std::abort();
  return 0;
}
