// The bodies and queries of the local routes that read them, through the route table on the
// virtual desktop as a local client reaches them. The first byte chooses the route, the rest
// is the body (POST) or the query string (GET). A route answers a JSON reply; a refusal is a
// 4xx or 503 with an "error" text, never a 500 (that would be an error the route did not
// expect).
#include "Promise.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/http/Connection.h"
#include "server/host/http/HTTPError.h"
#include "server/host/http/HTTPRequest.h"
#include "server/host/http/RequestTarget.h"
#include "server/host/routes/Router.h"
#include "server/video/stream/StreamRequestOptions.h"
#include "support/CapturingTransport.h"

#include <cstdlib>
#include <memory>
#include <string>

using namespace kelo;

namespace {

struct Route {
  const char* method;
  const char* path;
};

// GET /stream runs until its client leaves; its query is read by StreamRequestOptions alone.
const Route kRoutes[] = {{"POST", "/input"},          {"POST", "/stream/ack"}, {"POST", "/control"},
                         {"POST", "/console/unlock"}, {"GET", "/frame"},       {"GET", "/windows"},
                         {"GET", "/stream"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    platform::Platform::setCurrent(std::make_shared<platform::VirtualDesktop>());
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const Route& route = kRoutes[data[0] % (sizeof kRoutes / sizeof kRoutes[0])];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  HTTPRequest request;
  request.method = route.method;
  request.path = route.path;
  if (request.method == "POST") {
    request.body = rest;
  } else {
    request.query = RequestTarget::parse(std::string(route.path) + "?" + rest).query;
  }

  if (request.path == "/stream") {
    try {
      StreamRequestOptions::parse(request);
    } catch (const HTTPError& failure) {
      check(failure.status >= 400 && failure.status < 500 && !failure.message.empty());
    }
    return 0;
  }

  auto transport = std::make_shared<CapturingTransport>();
  {
    Connection connection(transport);
    try {
      Router::handle(request, connection);
    } catch (const HTTPError& failure) {
      connection.error(failure);
    }
  }
  int status = transport->status();
  check(status >= 200 && status != 500);
  if (status >= 400) {
    Json reply = transport->json();
    check(reply.is_object() && reply.contains("error") && reply["error"].is_string());
  }
  return 0;
}
