#include "link/facade/LinkListener.h"

#include <asio/ip/address.hpp>

#include "link/facade/impl/Handles.h"
#include "link/facade/impl/Run.h"

namespace kk_link_ffi {

namespace core = kk_link;

namespace {

auto accept_task(std::shared_ptr<LinkListener::Impl> l) {
  return [l]() -> asio::awaitable<std::shared_ptr<LinkSession>> {
    auto turn = co_await l->receiving.lock();
    std::optional<core::session::Session> s = co_await l->listener.next();
    if (!s) co_return nullptr;
    co_return impl::wrap(std::move(*s));
  };
}

// The offer steps that need no WebRTC hub: the source check, the listener's life, the hub.
auto offer_task(std::shared_ptr<LinkListener::Impl> l, const std::optional<std::string>& sourceIp) {
  if (sourceIp) {
    asio::error_code ec;
    (void)asio::ip::make_address(*sourceIp, ec);
    if (ec) throw LinkError(ErrorKind::InvalidArgument, "source_ip: " + *sourceIp + " is not an IP address");
  }
  return [l]() -> asio::awaitable<std::string> {
    if (l->endpoint->is_closed()) throw LinkError(ErrorKind::Closed, "not listening");
    throw LinkError(ErrorKind::InvalidArgument, "rtc is not enabled");
    co_return std::string();
  };
}

}  // namespace

std::shared_ptr<LinkSession> LinkListener::accept() {
  return impl::block_or("accept", accept_task(impl_), std::shared_ptr<LinkSession>());
}

void LinkListener::accept(Done<std::shared_ptr<LinkSession>> done) {
  impl::later_or(accept_task(impl_), std::shared_ptr<LinkSession>(), std::move(done));
}

std::string LinkListener::acceptRtcOffer(const std::string&, const std::optional<std::string>& sourceIp) {
  return impl::block(offer_task(impl_, sourceIp));
}

void LinkListener::acceptRtcOffer(const std::string&, const std::optional<std::string>& sourceIp, Completion<std::string> done) {
  try {
    impl::later(offer_task(impl_, sourceIp), std::move(done));
  } catch (const LinkError& e) {
    if (done) done(e);
  }
}

}  // namespace kk_link_ffi
