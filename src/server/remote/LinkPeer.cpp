#include "server/remote/LinkPeer.h"

#include "base/Json.h"

namespace kelo {

LinkPeer::LinkPeer(std::shared_ptr<kk_link_ffi::LinkSession> session, std::weak_ptr<LinkServer> server,
                   LinkAuthority::Device device, std::optional<RemoteDevice> paired)
    : session_(std::move(session)), server_(std::move(server)), device_(std::move(device)), paired_(std::move(paired)) {}

LinkPeer::~LinkPeer() = default;

void LinkPeer::start(std::function<void()> onEnd) {
  // The facade tells when the session closed; no thread waits for it.
  session_->closed([self = shared_from_this(), onEnd = std::move(onEnd)](kk_link_ffi::CloseInfo) {
    if (onEnd) onEnd();
  });
}

void LinkPeer::serve(kk_link_ffi::RpcRequest, kk_link_ffi::Bytes, std::shared_ptr<kk_link_ffi::RpcResponder> responder) {
  std::string body = JsonWriter::compact({{"error", "link calls are not available yet"}});
  try {
    responder->respond(503, {{"content-type", "application/json"}}, body);
  } catch (const kk_link_ffi::LinkError&) {
  }
}

}  // namespace kelo
