// Feeds arbitrary bytes as the body of POST /link/control: the route either names the holder
// it set (a device with a non-empty id, or null) and the authority holds exactly that, or
// refuses with one of its two texts and leaves the holder as it was.
#include "Promise.h"

#include "base/Log.h"
#include "server/accounts/LinkAuthority.h"
#include "server/host/routes/Router.h"

#include "support/RouteCall.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelo;
  static ManualClock clock;
  static const bool quiet = (Log::setSink([](std::string_view) {}), true);
  (void)quiet;
  auto authority = std::make_shared<LinkAuthority>(clock);
  LinkAuthority::setCurrent(authority);
  const LinkAuthority::Device before{"previous-1", "Previous"};
  authority->setHolder(before);
  HTTPRequest request;
  request.method = "POST";
  request.path = "/link/control";
  request.body.assign(reinterpret_cast<const char*>(data), size);
  auto reply = callRoute(request);
  Json answer = reply->json();
  if (reply->status() == 200) {
    check(answer.size() == 2 && answer["ok"] == true);
    auto holder = authority->holder();
    check(answer["holder"].is_null() ? !holder : holder && answer["holder"] == holder->json());
    check(!holder || !holder->id.empty());
  } else {
    std::string message = answer.value("error", "");
    check(reply->status() == 400 && (message == "body must be { holder: { id, name } | null }" ||
                                     message == "holder must be { id, name } or null"));
    check(authority->holder() == before);
  }
  LinkAuthority::setCurrent(nullptr);
  return 0;
}
