#include "server/desktop/catalog/WindowCatalog.h"
#include "server/host/routes/Routes.h"
#include "server/video/capture/Displays.h"

namespace kelo {

void Router::windows(const HTTPRequest& request, Connection& connection) {
  std::optional<uint32_t> display;
  if (auto number = request.integer("display")) display = Displays::resolve(number);
  auto catalog = WindowCatalog::current();
  connection.json(200, catalog.json(display, catalog.focusedApp()));
}

}  // namespace kelo
