#include "server/remote/calls/LinkRPCTransport.h"

#include <algorithm>

namespace kelo {

LinkRPCTransport::LinkRPCTransport(std::shared_ptr<kk_link_ffi::RpcResponder> responder,
                                   std::shared_ptr<kk_link_ffi::LinkSession> session)
    : responder_(std::move(responder)), session_(std::move(session)) {}

template <class Operation>
bool LinkRPCTransport::wait(Operation operation) {
  // The router's thread is not a link thread, so the facade's waiting forms are allowed.
  try {
    operation();
    return true;
  } catch (const kk_link_ffi::LinkError&) {
    failed_ = true;
    return false;
  }
}

bool LinkRPCTransport::send(std::string_view bytes) {
  std::lock_guard lock(lock_);
  if (failed_) return false;
  std::string body = parser_.feed(bytes);
  if (!headSent_ && parser_.status) {
    headSent_ = true;
    auto status = static_cast<uint16_t>(std::clamp(*parser_.status, 0, 65535));
    kk_link_ffi::Headers headers(parser_.headers.begin(), parser_.headers.end());
    if (!wait([&] { responder_->head(status, headers); })) return false;
  }
  if (body.empty()) return true;
  return wait([&] { responder_->write(body); });
}

bool LinkRPCTransport::hungUp() { return failed_ || (session_ && session_->isClosed()); }

bool LinkRPCTransport::finish() {
  std::lock_guard lock(lock_);
  if (failed_) return false;
  return wait([&] { responder_->finish(); });
}

}  // namespace kelo
