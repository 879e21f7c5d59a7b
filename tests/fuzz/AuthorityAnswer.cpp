// Feeds arbitrary bytes as the body of POST /link/authority/answer while one admission waits:
// the route either answers {"ok":true} having decided that admission exactly once, or refuses
// with one of its texts and leaves it waiting.
#include "Promise.h"

#include "base/Log.h"
#include "server/accounts/LinkAuthority.h"
#include "server/host/routes/Router.h"

#include "support/RouteCall.h"

#include <string_view>

namespace {

bool knownRefusal(int status, const std::string& message) {
  if (status == 404) return message.rfind("no pending request ", 0) == 0;
  if (status != 400) return false;
  for (const char* known : {"body must be a JSON object", "body must be { id, ok, principal | code }",
                            "principal must be an object with device: { id, name }",
                            "code must be unauthorized, rate-limited or busy"}) {
    if (message == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelo;
  static ManualClock clock;
  static const bool quiet = (Log::setSink([](std::string_view) {}), true);
  (void)quiet;
  auto authority = std::make_shared<LinkAuthority>(clock);
  LinkAuthority::setCurrent(authority);
  auto host = authority->attach();
  int decisions = 0;
  authority->authorize("pair CODE", Json::object(), std::nullopt, [&](const LinkAuthority::Decision& d) {
    ++decisions;
    check(d.accepted ? !d.device.id.empty() && !parseJson(d.principalJSON).is_discarded()
                     : d.code == "unauthorized" || d.code == "rate-limited" || d.code == "busy");
  });
  std::string line = host->take(clock, clock.now()).at(0);
  std::string id = parseJson(line)["id"];

  // A body naming the waiting request reaches the decision; the fuzzer's "ID" stands for it.
  std::string body(reinterpret_cast<const char*>(data), size);
  for (size_t at; (at = body.find("\"ID\"")) != std::string::npos;) body.replace(at, 4, "\"" + id + "\"");
  HTTPRequest request;
  request.method = "POST";
  request.path = "/link/authority/answer";
  request.body = body;
  auto reply = callRoute(request);
  Json answer = reply->json();
  if (reply->status() == 200) {
    check(answer == Json{{"ok", true}} && decisions == 1);
  } else {
    check(knownRefusal(reply->status(), answer.value("error", "")) && decisions == 0);
  }
  authority->detach(host);
  check(decisions == 1);
  LinkAuthority::setCurrent(nullptr);
  return 0;
}
