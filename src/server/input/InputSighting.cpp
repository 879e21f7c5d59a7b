#include "server/input/InputSighting.h"

namespace kelo {

using platform::InputApp;

Json InputSighting::json(const std::optional<InputApp>& app) const {
  Json out{{"at", at}};
  if (origin.kind == InputOrigin::Kind::hardware) {
    out["source"] = "hardware";
    return out;
  }
  out["source"] = "process";
  out["pid"] = origin.pid;
  if (app) {
    if (app->name) out["app"] = *app->name;
    if (app->bundleId) out["bundleId"] = *app->bundleId;
  }
  return out;
}

namespace ElsewhereYield {

HTTPError error(const InputSighting& sighting, const std::optional<InputApp>& app) {
  std::string message = "someone else is using this computer";
  if (app && app->name) {
    message += " (" + *app->name + ")";
  } else if (sighting.origin.kind == InputOrigin::Kind::hardware) {
    message += " (at the computer)";
  }
  Json elsewhere = sighting.json(app);
  elsewhere.erase("pid");
  elsewhere.erase("bundleId");
  return HTTPError(409, message, Json{{"code", "input-elsewhere"}, {"elsewhere", elsewhere}});
}

}  // namespace ElsewhereYield

}  // namespace kelo
