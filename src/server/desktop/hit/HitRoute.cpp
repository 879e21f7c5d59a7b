#include "server/desktop/hit/HitRoute.h"

#include "server/desktop/ax/OverlaySurfaces.h"
#include "server/desktop/menubar/MenuBar.h"
#include "server/host/http/HTTPError.h"
#include "server/host/routes/Routes.h"
#include "server/video/capture/Displays.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kelo::Router {

double unitParameter(const HTTPRequest& request, const std::string& name) {
  auto item = request.query.find(name);
  if (item == request.query.end() || item->second.empty()) throw HTTPError(400, name + " is required");
  const std::string& text = item->second;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // strtod would skip leading white space; a number starts with its first character here.
  double value = std::isspace(static_cast<unsigned char>(text.front())) ? NAN : std::strtod(begin, &end);
  bool whole = end == begin + text.size();
  if (!whole || !(value >= 0 && value <= 1)) throw HTTPError(400, name + " must be a number in 0…1");
  return value;
}

Json hitJson(const std::optional<WindowCatalog::Hit>& hit) {
  if (!hit) return Json{{"app", nullptr}, {"layer", nullptr}};
  Json out{{"app", hit->app.json()}, {"layer", hit->layer}};
  if (hit->menuBar) out["menuBar"] = menuBarAreaName(*hit->menuBar);
  return out;
}

void hit(const HTTPRequest& request, Connection& connection) {
  const double x = unitParameter(request, "x");
  const double y = unitParameter(request, "y");
  const uint32_t display = Displays::resolve(request.integer("display"));
  auto catalog = WindowCatalog::current();
  auto source = MenuBarSource::live();
  connection.json(200, hitJson(catalog.hit(display, x, y, AXHit::pid, source)));
}

}  // namespace kelo::Router
