#include "link/facade/LinkListener.h"

#include <asio/ip/address.hpp>

#include "link/core/server/RtcOffers.h"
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

// The source is checked before any work starts on the link runtime.
auto offer_task(std::shared_ptr<LinkListener::Impl> l, const std::string& offerJson, const std::optional<std::string>& sourceIp) {
  std::optional<asio::ip::address> source;
  if (sourceIp) {
    asio::error_code ec;
    source = asio::ip::make_address(*sourceIp, ec);
    if (ec) throw LinkError(ErrorKind::InvalidArgument, "source_ip: " + *sourceIp + " is not an IP address");
  }
  return [l, offerJson, source]() -> asio::awaitable<std::string> {
    if (l->endpoint->is_closed()) throw LinkError(ErrorKind::Closed, "not listening");
    co_return core::server::accept_rtc_offer(l->listener, offerJson, source);
  };
}

}  // namespace

std::shared_ptr<LinkSession> LinkListener::accept() {
  return impl::block_or("accept", accept_task(impl_), std::shared_ptr<LinkSession>());
}

void LinkListener::accept(Done<std::shared_ptr<LinkSession>> done) {
  impl::later_or(accept_task(impl_), std::shared_ptr<LinkSession>(), std::move(done));
}

std::string LinkListener::acceptRtcOffer(const std::string& offerJson, const std::optional<std::string>& sourceIp) {
  return impl::block(offer_task(impl_, offerJson, sourceIp));
}

void LinkListener::acceptRtcOffer(const std::string& offerJson, const std::optional<std::string>& sourceIp,
                                  Completion<std::string> done) {
  try {
    impl::later(offer_task(impl_, offerJson, sourceIp), std::move(done));
  } catch (const LinkError& e) {
    if (done) done(e);
  }
}

}  // namespace kk_link_ffi
