#include "server/desktop/windows/AppWindows.h"
#include "server/host/http/HTTPError.h"
#include "server/host/routes/Routes.h"

namespace kelo {

void Router::appWindows(const HTTPRequest& request, Connection& connection) {
  std::string bundleId;
  if (auto it = request.query.find("bundleId"); it != request.query.end()) bundleId = it->second;
  // Blanks and tabs only: a newline inside an id is the client's mistake, not padding.
  const auto first = bundleId.find_first_not_of(" \t");
  bundleId = first == std::string::npos ? "" : bundleId.substr(first, bundleId.find_last_not_of(" \t") - first + 1);
  if (bundleId.empty()) throw HTTPError(400, "bundleId is required");
  connection.json(200, AppWindows::list(bundleId));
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

}  // namespace kelo
