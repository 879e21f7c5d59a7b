// The authority host's routes on the local interface; they exist only while the service runs
// in authority mode, and never for link requests.
#include "server/accounts/LinkAuthority.h"
#include "server/host/routes/Router.h"
#include "server/host/routes/Routes.h"

namespace kelo::Router {
namespace {

std::shared_ptr<LinkAuthority> authorityFor(const HTTPRequest& request) {
  requireLinkAuthority(request);
  auto authority = LinkAuthority::current();
  if (!authority) throw noSuchEndpoint(request.path);
  return authority;
}

// How long the stream waits for lines before it looks for a hang-up again.
constexpr double hangUpCheck = 0.5;

}  // namespace

void linkAuthority(const HTTPRequest& request, Connection& connection) {
  auto authority = authorityFor(request);
  auto host = authority->attach();
  if (!host) throw HTTPError(409, "another authority host is connected");
  struct Detach {
    LinkAuthority& authority;
    std::shared_ptr<LinkAuthority::Host> host;
    ~Detach() { authority.detach(host); }
  } detach{*authority, host};
  if (!connection.writeHead(200, {{"Content-Type", "application/x-ndjson"}, {"Cache-Control", "no-cache"}}, false))
    return;
  Clock& clock = authority->clock();
  while (!connection.peerClosed()) {
    for (const std::string& line : host->take(clock, clock.now() + hangUpCheck)) {
      if (!connection.send(line)) return;
    }
    if (host->gone()) return;
  }
}

void linkAuthorityAnswer(const HTTPRequest& request, Connection& connection) {
  auto authority = authorityFor(request);
  Json body = parseJson(request.body);
  if (!body.is_object()) throw HTTPError(400, "body must be a JSON object");
  authority->answer(body);
  connection.json(200, Json{{"ok", true}});
}

void linkControl(const HTTPRequest& request, Connection& connection) {
  auto authority = authorityFor(request);
  Json body = parseJson(request.body);
  if (!body.is_object() || !body.contains("holder")) throw HTTPError(400, "body must be { holder: { id, name } | null }");
  const Json& holder = body["holder"];
  std::optional<LinkAuthority::Device> device;
  if (!holder.is_null()) {
    device = LinkAuthority::Device::from(holder);
    if (!device) throw HTTPError(400, "holder must be { id, name } or null");
  }
  authority->setHolder(device);
  connection.json(200, Json{{"ok", true}, {"holder", device ? device->json() : Json(nullptr)}});
}

}  // namespace kelo::Router
