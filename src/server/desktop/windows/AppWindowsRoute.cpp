#include "server/desktop/ax/AXSummary.h"
#include "server/desktop/windows/AppWindows.h"
#include "server/host/routes/Routes.h"

namespace kelo {

void Router::appWindows(const HTTPRequest& request, Connection& connection) {
  connection.json(200, AppWindows::list(AppWindows::bundleIdParameter(request)));
}

void Router::appScreenshot(const HTTPRequest& request, Connection& connection) {
  auto shot = AppWindows::screenshot(request);
  Connection::Headers headers{
      {"Content-Type", "image/jpeg"},
      {"Content-Length", std::to_string(shot.frame.data.size())},
      {"X-Frame-Width", std::to_string(shot.frame.width)},
      {"X-Frame-Height", std::to_string(shot.frame.height)},
      {"X-Window", std::to_string(shot.window)},
      {"Cache-Control", "no-store"},
  };
  if (shot.bounds) {
    headers.emplace_back("X-Display", std::to_string(shot.bounds->first));
    headers.emplace_back("X-Window-Bounds", AppWindows::boundsHeader(shot.bounds->second));
  }
  if (!connection.writeHead(200, headers, connection.persistent)) return;
  if (connection.send(shot.frame.data)) connection.reusable = connection.persistent;
}

void Router::appAX(const HTTPRequest& request, Connection& connection) {
  connection.json(200, AXSummary::answer(request));
}

}  // namespace kelo
