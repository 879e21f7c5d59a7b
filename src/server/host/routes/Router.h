#pragma once

#include "server/host/http/Connection.h"
#include "server/host/http/HTTPError.h"
#include "server/host/http/HTTPRequest.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

namespace kelo {

class RemoteAccess;

// The one entry through which every request of the service passes: local requests from the
// HTTP server and link requests from the link bridge. Matches method and path exactly against
// the fixed route table and calls the route's handler; the handlers decide who may call them.
namespace Router {

// Answers the request on the connection, or fails with an HTTPError (or another error) that
// the caller answers as the JSON error reply.
void handle(const HTTPRequest& request, Connection& connection);

// Whether the service runs with an outside link authority (LinkAuthority::current()).
bool linkAuthorityAttached();

// The items of a URL query (a leading "?" is dropped): names and values percent-decoded ("+"
// stays "+"), an item without "=" maps to "", a name given twice keeps its last value; a query
// that cannot be read gives no items.
std::map<std::string, std::string> queryItems(std::string_view query);

// 404 "no such endpoint " + path.
HTTPError noSuchEndpoint(const std::string& path);

// Endpoints that do not exist for link requests: fails with 404 "no such endpoint " + path
// for them.
void localOnly(const HTTPRequest& request);

// The routes that need the running remote access: 404 "no such endpoint " + path for a link
// request, 404 "remote access is not on in this process (no --remote)" without remote access.
std::shared_ptr<RemoteAccess> remoteAccess(const HTTPRequest& request);

// The link-authority routes: 404 "no such endpoint " + path unless the request is local and
// an authority is attached.
void requireLinkAuthority(const HTTPRequest& request);

// A request that came over the link as a call: the path gains a leading "/" when it lacks
// one and is read with its query like a local request target ("+" stays "+"); header names
// are lower-cased; the method upper-cased.
HTTPRequest linkRequest(const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& headers, std::string body,
                        std::shared_ptr<const RemoteDevice> device);

// Answers a failure of a handler on the connection: an HTTPError with its extra members
// and its message as "error", anything else as 500 with its text.
void answerFailure(Connection& connection, std::exception_ptr failure);

// Runs the request in memory: the status (500 when no head was written), the response
// headers and the body.
std::tuple<int, std::map<std::string, std::string>, std::string> call(const HTTPRequest& request);

}  // namespace Router
}  // namespace kelo
