#pragma once

#include "server/host/http/Connection.h"
#include "server/host/http/HTTPError.h"
#include "server/host/http/HTTPRequest.h"
#include "server/host/routes/Router.h"
#include "support/CapturingTransport.h"

#include <memory>

namespace kelo {

// Runs one request through the route table as the HTTP server does (a handler failure is
// answered as its error reply) and returns the transport that holds the reply. Header-only,
// so the shared test support library does not need the server library.
inline std::shared_ptr<CapturingTransport> callRoute(HTTPRequest& request) {
  auto transport = std::make_shared<CapturingTransport>();
  Connection connection(transport);
  try {
    Router::handle(request, connection);
  } catch (const HTTPError& failure) {
    connection.error(failure);
  }
  return transport;
}

}  // namespace kelo
