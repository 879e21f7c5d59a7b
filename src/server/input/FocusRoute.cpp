// GET /focus: whether the focused element takes text, so a client knows to show its keyboard.
#include "server/host/routes/Router.h"
#include "server/host/routes/Routes.h"
#include "server/input/FocusProbe.h"

namespace kelo::Router {

void focus(const HTTPRequest& request, Connection& connection) {
  // Checked for its form only: the focus is the desktop's, whatever display is asked about.
  request.integer("display");
  connection.json(200, FocusProbe::current(*platform::Platform::current()).json());
}

}  // namespace kelo::Router
