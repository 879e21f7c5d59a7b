#include "server/host/routes/Router.h"

#include "server/accounts/LinkAuthority.h"
#include "server/host/routes/Routes.h"
#include "server/remote/RemoteAccess.h"

#include <array>
#include <string_view>

namespace kelo::Router {
namespace {

struct Route {
  std::string_view method;
  std::string_view path;
  void (*handler)(const HTTPRequest&, Connection&);
};

// In matching order.
constexpr std::array<Route, 43> routes{{
    {"GET", "/status", status},
    {"GET", "/frame", frame},
    {"GET", "/stream", stream},
    {"POST", "/input", input},
    {"POST", "/permissions/request", requestPermissions},
    {"POST", "/stream/ack", streamAck},
    {"GET", "/events", events},
    {"GET", "/focus", focus},
    {"GET", "/audio", audio},
    {"GET", "/audio/stats", audioStats},
    {"GET", "/clipboard", clipboard},
    {"POST", "/clipboard", clipboardWrite},
    {"GET", "/clipboard/image", clipboardImage},
    {"GET", "/clipboard/file", clipboardFile},
    {"GET", "/windows", windows},
    {"GET", "/hit", hit},
    {"GET", "/app/windows", appWindows},
    {"GET", "/app/screenshot", appScreenshot},
    {"GET", "/app/ax", appAX},
    {"POST", "/automation", automation},
    {"POST", "/control", control},
    {"POST", "/console/unlock", consoleUnlock},
    {"POST", "/console/lock", consoleLock},
    {"GET", "/remote", remoteStatus},
    {"POST", "/remote/pairing", remotePairing},
    {"POST", "/remote/pairing/stop", remotePairingStop},
    {"POST", "/remote/enabled", remoteEnabled},
    {"POST", "/remote/direct", remoteDirect},
    {"POST", "/remote/terminal", remoteTerminal},
    {"POST", "/remote/terminal/end", remoteTerminalEnd},
    {"POST", "/remote/devices/remove", remoteRemove},
    {"POST", "/remote/disconnect", remoteDisconnect},
    {"POST", "/remote/account/leave", remoteAccountLeave},
    {"POST", "/remote/account/join", remoteAccountJoin},
    {"POST", "/remote/account/confirm", remoteAccountConfirm},
    {"POST", "/remote/account/cancel", remoteAccountCancel},
    {"GET", "/account", account},
    {"POST", "/account/join", accountJoin},
    {"POST", "/account/leave", accountLeave},
    {"GET", "/link/authority", linkAuthority},
    {"POST", "/link/authority/answer", linkAuthorityAnswer},
    {"POST", "/link/control", linkControl},
    {"POST", "/link/rtc", linkRtc},
}};


bool isTablePath(std::string_view path) {
  for (const Route& route : routes) {
    if (route.path == path) return true;
  }
  return false;
}

// A wrong method on a path that does not exist for this requester must look like an unknown
// path, so that such endpoints cannot be discovered by probing.
HTTPError noRoute(const HTTPRequest& request) {
  const std::string& path = request.path;
  HTTPError notAllowed(405, "method " + request.method + " not allowed on " + path);
  if (path == "/link/rtc" || path == "/console/unlock" || path == "/console/lock")
    return request.isLocal() ? notAllowed : noSuchEndpoint(path);
  if (path == "/link/authority" || path == "/link/authority/answer" || path == "/link/control")
    return request.isLocal() && linkAuthorityAttached() ? notAllowed : noSuchEndpoint(path);
  if (isTablePath(path)) return notAllowed;
  return noSuchEndpoint(path);
}

}  // namespace

void handle(const HTTPRequest& request, Connection& connection) {
  for (const Route& route : routes) {
    if (route.method == request.method && route.path == request.path) {
      route.handler(request, connection);
      return;
    }
  }
  throw noRoute(request);
}

bool linkAuthorityAttached() { return LinkAuthority::current() != nullptr; }

HTTPError noSuchEndpoint(const std::string& path) { return HTTPError(404, "no such endpoint " + path); }

void localOnly(const HTTPRequest& request) {
  if (!request.isLocal()) throw noSuchEndpoint(request.path);
}

std::shared_ptr<RemoteAccess> remoteAccess(const HTTPRequest& request) {
  localOnly(request);
  auto access = RemoteAccess::current();
  if (!access) throw HTTPError(404, "remote access is not on in this process (no --remote)");
  return access;
}


void requireLinkAuthority(const HTTPRequest& request) {
  if (!request.isLocal() || !linkAuthorityAttached()) throw noSuchEndpoint(request.path);
}

}  // namespace kelo::Router
