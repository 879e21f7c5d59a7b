// The /remote routes that remote access serves so far; the rest wait in the pending table.
#include "server/host/routes/Router.h"
#include "server/host/routes/Routes.h"
#include "server/remote/RemoteAccess.h"

namespace kelo::Router {

void remotePairing(const HTTPRequest& request, Connection& connection) {
  requireRemoteAccess(request);
  auto access = RemoteAccess::current();
  if (!access || !access->devices()) throw HTTPError(503, "remote access is not running");
  auto code = access->devices()->startPairing();
  connection.json(200, {{"pairing", {{"code", code.code}, {"expiresAt", code.expiresAt}}}});
}

}  // namespace kelo::Router
