#include "server/host/routes/Routes.h"
#include "server/host/state/ScreenPermissions.h"
#include "server/host/routes/StatusReply.h"

namespace kelo {

void Router::status(const HTTPRequest&, Connection& connection) {
  connection.json(200, StatusReply::current());
}

void Router::requestPermissions(const HTTPRequest&, Connection& connection) {
  ScreenPermissions::requestScreenRecording();
  ScreenPermissions::requestAccessibility();
  connection.json(200, {{"ok", true},
                        {"screenRecording", ScreenPermissions::screenRecording()},
                        {"accessibility", ScreenPermissions::accessibility()}});
}

}  // namespace kelo
