#include "server/remote/LinkPeer.h"

#include "base/Json.h"
#include "server/host/routes/Router.h"
#include "server/remote/LinkRPCTransport.h"
#include "server/remote/LinkServer.h"
#include "server/remote/RemoteAccess.h"

#include <cctype>
#include <mutex>

namespace kelo {

using namespace kk_link_ffi;

namespace {

std::mutex terminalLock;
LinkPeer::TerminalEntry terminalEntry;

void fail(RpcResponder& responder, int status, const std::string& message) {
  try {
    responder.respond(static_cast<uint16_t>(status), {{"content-type", "application/json"}},
                      JsonWriter::compact({{"error", message}}));
  } catch (const LinkError&) {
  }
}

// The first non-empty piece of the path cut once at "?".
std::string routeOf(const std::string& path) {
  size_t mark = path.find('?');
  if (mark == std::string::npos) return path;
  std::string before = path.substr(0, mark);
  return before.empty() ? path.substr(mark + 1) : before;
}

}  // namespace

LinkPeer::LinkPeer(std::shared_ptr<LinkSession> session, std::weak_ptr<LinkServer> server, LinkAuthority::Device device,
                   std::optional<RemoteDevice> paired)
    : session_(std::move(session)), server_(std::move(server)), device_(std::move(device)), paired_(std::move(paired)) {}

LinkPeer::~LinkPeer() = default;

void LinkPeer::setTerminalEntry(TerminalEntry entry) {
  std::lock_guard lock(terminalLock);
  terminalEntry = std::move(entry);
}

void LinkPeer::start(std::function<void()> onEnd) {
  // The facade tells when the session closed; no thread waits for it.
  session_->closed([self = shared_from_this(), onEnd = std::move(onEnd)](CloseInfo) {
    if (onEnd) onEnd();
  });
}

void LinkPeer::rpc(const RpcRequest& request, Bytes body, std::shared_ptr<RpcResponder> responder) {
  std::string route = routeOf(request.path);
  auto server = server_.lock();
  if (route == "/term" || route.rfind("/term/", 0) == 0) {
    if (server && server->authorityMode()) return fail(*responder, 404, "no such endpoint " + route);
    auto device = server ? server->pairedDevice(device_.id) : std::nullopt;
    if (!device) return fail(*responder, 401, "unauthorized");
    TerminalEntry entry;
    {
      std::lock_guard lock(terminalLock);
      entry = terminalEntry;
    }
    if (!entry) return fail(*responder, 503, "terminals are not available yet");
    return entry(request.method, request.path, request.duplex, body, std::move(responder), *device);
  }
  if (request.duplex) return fail(*responder, 400, "no duplex requests on " + route);
  std::string method = request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!RemoteAccess::allowed().count(method + " " + route)) return fail(*responder, 404, "no such endpoint " + route);
  std::shared_ptr<const RemoteDevice> caller;
  if (server && server->authorityMode()) {
    auto made = std::make_shared<RemoteDevice>();
    made->id = device_.id;
    made->name = device_.name;
    made->pairedAt = static_cast<double>(Clock::real().wallMillis());
    caller = made;
  } else if (auto device = server ? server->pairedDevice(device_.id) : std::nullopt) {
    caller = std::make_shared<const RemoteDevice>(std::move(*device));
  }
  if (!caller) return fail(*responder, 401, "unauthorized");

  HTTPRequest http = Router::linkRequest(request.method, request.path,
                                         std::map<std::string, std::string>(request.headers.begin(), request.headers.end()),
                                         std::move(body), caller);
  auto transport = std::make_shared<LinkRPCTransport>(responder, session_);
  {
    Connection connection(transport);
    try {
      Router::handle(http, connection);
    } catch (...) {
      Router::answerFailure(connection, std::current_exception());
    }
  }
  if (!transport->failed()) transport->finish();
}

}  // namespace kelo
