// The /remote routes: the local app's view of remote access and its levers on it.
#include "server/remote/access/RemoteRoutes.h"

#include "base/Log.h"
#include "server/host/routes/Router.h"
#include "server/host/routes/Routes.h"
#include "server/remote/RemoteAccess.h"
#include "server/terminal/TerminalStore.h"

namespace kelo {

namespace {

Json object(std::string_view body) {
  Json value = parseJson(body);
  if (!value.is_object()) throw HTTPError(400, "body must be a JSON object");
  return value;
}

}  // namespace

bool RemoteBodies::switchValue(std::string_view body) {
  Json value = object(body);
  auto found = value.find("enabled");
  if (found == value.end() || !found->is_boolean()) throw HTTPError(400, "enabled must be a boolean");
  return found->get<bool>();
}

std::string RemoteBodies::removedId(std::string_view body) {
  Json value = object(body);
  auto found = value.find("id");
  if (found == value.end() || !found->is_string()) throw HTTPError(400, "id is required");
  return found->get<std::string>();
}

namespace Router {

namespace {

void remoteSwitch(const HTTPRequest& request, Connection& connection, void (RemoteAccess::*set)(bool)) {
  auto access = remoteAccess(request);
  bool on = RemoteBodies::switchValue(request.body);
  ((*access).*set)(on);
  connection.json(200, access->json());
}

}  // namespace

void remoteStatus(const HTTPRequest& request, Connection& connection) {
  connection.json(200, remoteAccess(request)->json());
}

void remotePairing(const HTTPRequest& request, Connection& connection) {
  connection.json(200, remoteAccess(request)->startPairing());
}

void remotePairingStop(const HTTPRequest& request, Connection& connection) {
  auto access = remoteAccess(request);
  access->stopPairing();
  connection.json(200, access->json());
}

void remoteEnabled(const HTTPRequest& request, Connection& connection) {
  remoteSwitch(request, connection, &RemoteAccess::setEnabled);
}

void remoteDirect(const HTTPRequest& request, Connection& connection) {
  remoteSwitch(request, connection, &RemoteAccess::setDirect);
}

void remoteTerminal(const HTTPRequest& request, Connection& connection) {
  remoteSwitch(request, connection, &RemoteAccess::setTerminal);
}

void remoteTerminalEnd(const HTTPRequest& request, Connection& connection) {
  auto access = remoteAccess(request);
  access->terminals().endAll(TerminalEnd::killed());
  connection.json(200, access->json());
}

void remoteRemove(const HTTPRequest& request, Connection& connection) {
  auto access = remoteAccess(request);
  std::string id = RemoteBodies::removedId(request.body);
  if (!access->devices() || !access->devices()->remove(id)) throw HTTPError(404, "no paired device " + id);
  for (auto& session : access->terminals().all())
    if (session->device() && session->device()->id == id) session->end(TerminalEnd::killed());
  log("remote: removed device " + id);
  connection.json(200, access->json());
}

void remoteDisconnect(const HTTPRequest& request, Connection& connection) {
  auto access = remoteAccess(request);
  access->control().releaseAny("disconnected from the tray menu");
  connection.json(200, access->json());
}

}  // namespace Router

}  // namespace kelo
