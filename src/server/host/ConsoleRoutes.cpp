// POST /console/unlock and POST /console/lock: local clients only.
#include "server/host/ConsoleControl.h"
#include "server/host/ConsolePasswordBody.h"
#include "server/host/Router.h"
#include "server/host/Routes.h"

namespace kelo::Router {

void consoleUnlock(const HTTPRequest& request, Connection& connection) {
  localOnly(request);
  // The HTTP server wipes the raw body and its read buffers once the request is answered.
  SecretUnits password = ConsolePasswordBody::parse(request.body);
  ConsoleControl control(ConsoleSystem::live());
  connection.json(200, control.unlock(std::move(password)).json("unlocked"));
}

void consoleLock(const HTTPRequest& request, Connection& connection) {
  localOnly(request);
  ConsoleControl control(ConsoleSystem::live());
  connection.json(200, control.lock().json("locked"));
}

}  // namespace kelo::Router
