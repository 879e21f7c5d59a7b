// POST /link/rtc: a WebRTC offer from this computer, answered by the running listener.
#include "server/host/http/RequestTarget.h"
#include "server/host/routes/Router.h"
#include "server/host/routes/Routes.h"
#include "server/remote/LinkRtcSignaling.h"

namespace kelo::Router {

void linkRtc(const HTTPRequest& request, Connection& connection) {
  localOnly(request);
  std::string answer;
  try {
    answer = LinkRtcSignaling::answerBlocking(repairUTF8(request.body), std::nullopt);
  } catch (const LinkRtcSignaling::Failure& failure) {
    throw HTTPError(failure.status, failure.message);
  }
  Connection::Headers headers{{"Content-Type", "application/json"}, {"Content-Length", std::to_string(answer.size())}};
  if (!connection.writeHead(200, headers, connection.persistent)) return;
  if (!connection.send(answer)) return;
  connection.reusable = connection.persistent;
}

}  // namespace kelo::Router
