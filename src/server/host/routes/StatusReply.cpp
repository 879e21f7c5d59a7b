#include "server/host/routes/StatusReply.h"

#include "server/accounts/RemoteControl.h"
#include "server/desktop/automation/Automation.h"
#include "server/host/state/ScreenPermissions.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/host/service/ServerIdentity.h"
#include "server/host/state/SessionInfo.h"
#include "server/input/InputElsewhereWatch.h"
#include "server/remote/LinkStatus.h"
#include "server/video/capture/Displays.h"
#include "server/video/capture/ExternalDisplays.h"

#include <cmath>

namespace kelo {

namespace {

// Sizes in points are usually whole; clients read 1920 better than 1920.0.
Json number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9e15) {
    return static_cast<int64_t>(value);
  }
  return value;
}

}  // namespace

Json StatusReply::displayJson(const platform::DisplayInfo& display) {
  Json out = {{"id", display.id},
              {"width", number(display.width)},
              {"height", number(display.height)},
              {"scale", number(display.scale)},
              {"main", display.main},
              {"asleep", display.asleep},
              {"kind", platform::displayKindName(display.kind)}};
  if (display.name) out["name"] = *display.name;
  return out;
}

Json StatusReply::current() {
  bool loggedIn = SessionInfo::current().loggedIn;
  std::vector<platform::DisplayInfo> displays;
  if (loggedIn) displays = Displays::active();

  Json displayList = Json::array();
  for (const auto& display : displays) displayList.push_back(displayJson(display));
  for (auto& external : ExternalDisplays::shared().json()) displayList.push_back(std::move(external));

  Json reply = {{"ok", loggedIn && !displays.empty()},
                {"session", {{"loggedIn", loggedIn}}},
                {"screenRecording", ScreenPermissions::screenRecording()},
                {"accessibility", ScreenPermissions::accessibility()},
                {"displays", std::move(displayList)}};
  if (displays.empty()) {
    // Asked again: the session may have ended between the two looks.
    reply["error"] = SessionInfo::current().loggedIn ? "this session has no display attached"
                                                     : "no graphical login session for this user";
  }

  if (auto tracker = ScreenStateTracker::current()) {
    auto snapshot = tracker->snapshot();
    Json states = Json::array();
    for (const auto& state : snapshot.states) states.push_back(state.json());
    reply["states"] = std::move(states);
    reply["console"] = snapshot.console ? Json{{"locked", snapshot.console->locked}} : Json(nullptr);
  }

  reply["automation"] = Automation::shared().core().json();
  reply["control"] = RemoteControl::shared().json();
  auto watch = InputElsewhereWatch::current();
  reply["inputElsewhere"] = watch ? watch->latestJson() : Json(nullptr);
  auto link = LinkStatus::current();
  if (link) reply["link"] = *link;
  reply["features"] = {{"inputElsewhere", watch && watch->watching()}, {"link", link.has_value()}};

  // The identity's members win over any of the same name.
  reply.update(ServerIdentity::json());
  return reply;
}

}  // namespace kelo
