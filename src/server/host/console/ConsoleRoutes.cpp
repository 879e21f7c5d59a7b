// POST /console/unlock and POST /console/lock: local clients only.
#include "server/host/console/ConsoleControl.h"
#include "server/host/console/ConsolePasswordBody.h"
#include "server/host/routes/Router.h"
#include "server/host/routes/Routes.h"

namespace kelo::Router {

void consoleUnlock(const HTTPRequest& request, Connection& connection) {
  localOnly(request);
  // The raw body holds the password in the clear: it is wiped as soon as the password is read
  // (or refused), not only when the HTTP server wipes it and its read buffers after the reply.
  // Every caller hands in a request object of its own, never a constant one.
  SecretUnits password = [&] {
    struct Wipe {
      std::string& body;
      ~Wipe() { Connection::wipe(body); }
    } wipe{const_cast<std::string&>(request.body)};
    return ConsolePasswordBody::parse(request.body);
  }();
  ConsoleControl control(ConsoleSystem::live());
  connection.json(200, control.unlock(std::move(password)).json("unlocked"));
}

void consoleLock(const HTTPRequest& request, Connection& connection) {
  localOnly(request);
  ConsoleControl control(ConsoleSystem::live());
  connection.json(200, control.lock().json("locked"));
}

}  // namespace kelo::Router
