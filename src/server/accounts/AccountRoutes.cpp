// The routes of this computer's account membership: any client reads it, a phone paired by
// code puts the computer into its account or takes it out, and the local app runs the
// device-code join and leaving.
#include "base/text/Encoding.h"
#include "base/Log.h"
#include "server/host/routes/Router.h"
#include "server/host/routes/Routes.h"
#include "server/remote/RemoteAccess.h"

namespace kelo::Router {
namespace {

struct Phone {
  std::shared_ptr<const RemoteDevice> device;
  std::shared_ptr<RemoteAccess> access;
};

// The gate of the phone routes: a device paired by code with this computer.
Phone pairedPhone(const HTTPRequest& request) {
  auto access = RemoteAccess::current();
  if (!request.remote || request.remote->tokenHash.empty() || !access) throw noSuchEndpoint(request.path);
  RemoteDevices* devices = access->devices();
  bool known = false;
  if (devices)
    for (const auto& device : devices->list()) known = known || device.id == request.remote->id;
  if (!known) throw noSuchEndpoint(request.path);
  if (!devices->isPaired(request.remote->id)) throw HTTPError(403, "only a phone paired with this computer may do this");
  return {request.remote, std::move(access)};
}

// The first step of the local routes.
std::shared_ptr<RemoteAccess> localAccess(const HTTPRequest& request) {
  auto access = RemoteAccess::current();
  if (!request.isLocal() || !access) throw noSuchEndpoint(request.path);
  return access;
}

Json bodyObject(const HTTPRequest& request) {
  Json body = parseJson(request.body);
  if (body.is_discarded() || !body.is_object()) throw HTTPError(400, "body must be a JSON object");
  return body;
}

bool isText(const Json& body, const char* name) { return body.contains(name) && body[name].is_string(); }

Json membershipJson(const RemoteAccess& access) {
  auto membership = access.membership();
  return membership ? membership->json() : Json::object();
}

}  // namespace

void account(const HTTPRequest& request, Connection& connection) {
  auto access = RemoteAccess::current();
  if (!access) throw noSuchEndpoint(request.path);
  auto membership = access->membership();
  connection.json(200, membership ? membership->json() : Json{{"account", nullptr}});
}

void accountJoin(const HTTPRequest& request, Connection& connection) {
  Phone phone = pairedPhone(request);
  Json body = bodyObject(request);
  if (!isText(body, "server") || !isText(body, "key"))
    throw HTTPError(400, "body must be { server, key } (an older app sent { account }: update it)");
  phone.access->joinAccount(body["server"].get<std::string>(), body["key"].get<std::string>());
  log("remote: " + escapeForLog(phone.device->name) + " put this computer in its account");
  connection.json(200, membershipJson(*phone.access));
}

void accountLeave(const HTTPRequest& request, Connection& connection) {
  Phone phone = pairedPhone(request);
  if (auto membership = phone.access->membership()) membership->leave();
  log("remote: " + escapeForLog(phone.device->name) + " took this computer out of its account");
  connection.json(200, membershipJson(*phone.access));
}

void remoteAccountJoin(const HTTPRequest& request, Connection& connection) {
  auto access = localAccess(request);
  Json body = bodyObject(request);
  if (!isText(body, "server")) throw HTTPError(400, "body must be { server }");
  access->startJoin(body["server"].get<std::string>());
  connection.json(200, access->json());
}

void remoteAccountConfirm(const HTTPRequest& request, Connection& connection) {
  auto access = localAccess(request);
  access->confirmJoin();
  log("remote: joined the account its person confirmed");
  connection.json(200, access->json());
}

void remoteAccountCancel(const HTTPRequest& request, Connection& connection) {
  auto access = localAccess(request);
  if (auto membership = access->membership()) membership->cancelJoin();
  connection.json(200, access->json());
}

void remoteAccountLeave(const HTTPRequest& request, Connection& connection) {
  auto access = localAccess(request);
  if (auto membership = access->membership()) membership->leave();
  connection.json(200, access->json());
}

}  // namespace kelo::Router
