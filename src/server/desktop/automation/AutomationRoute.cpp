#include "server/desktop/automation/Automation.h"
#include "server/host/routes/Routes.h"

namespace kelo {

void Router::automation(const HTTPRequest& request, Connection& connection) {
  auto [active, label] = AutomationCore::parse(request.body);
  Json reply = Automation::shared().set(active, label).json();
  reply["ok"] = true;
  connection.json(200, reply);
}

}  // namespace kelo
