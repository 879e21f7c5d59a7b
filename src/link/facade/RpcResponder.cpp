#include "link/facade/RpcResponder.h"

#include "link/facade/impl/Convert.h"
#include "link/facade/impl/Foreign.h"
#include "link/facade/impl/Handles.h"
#include "link/facade/impl/Run.h"

namespace kk_link_ffi {

namespace core = kk_link;
using Impl = RpcResponder::Impl;

namespace {

LinkError finished() { return LinkError(ErrorKind::Closed, "response already finished"); }

auto head_task(std::shared_ptr<Impl> i, uint16_t status, Headers headers) {
  return [i, status, headers = impl::lower_headers(headers)]() -> asio::awaitable<void> {
    auto turn = co_await i->lock.lock();
    if (!i->open) throw finished();
    co_await i->open->head(status, headers);
  };
}

auto write_task(std::shared_ptr<Impl> i, Bytes data) {
  return [i, data = std::move(data)]() -> asio::awaitable<void> {
    auto turn = co_await i->lock.lock();
    if (!i->open) throw finished();
    co_await i->open->write(data);
  };
}

auto finish_task(std::shared_ptr<Impl> i) {
  return [i]() -> asio::awaitable<void> {
    auto turn = co_await i->lock.lock();
    // Taken out whatever follows: a failure drops it, which resets the stream.
    std::unique_ptr<core::rpc::RpcResponder> r = std::move(i->open);
    if (!r) throw finished();
    co_await r->finish();
  };
}

auto respond_task(std::shared_ptr<Impl> i, uint16_t status, Headers headers, Bytes body) {
  return [i, status, headers = impl::lower_headers(headers), body = std::move(body)]() -> asio::awaitable<void> {
    auto turn = co_await i->lock.lock();
    std::unique_ptr<core::rpc::RpcResponder> r = std::move(i->open);
    if (!r) throw finished();
    co_await r->head(status, headers);
    if (!body.empty()) co_await r->write(body);
    co_await r->finish();
  };
}

auto accept_duplex_task(std::shared_ptr<Impl> i, Headers headers) {
  return [i, headers = impl::lower_headers(headers)]() -> asio::awaitable<std::shared_ptr<LinkDuplex>> {
    auto turn = co_await i->lock.lock();
    if (!i->open) throw finished();
    if (!i->duplex) throw LinkError(ErrorKind::InvalidArgument, "not a duplex request");
    core::rpc::Duplex d = co_await i->open->accept_duplex(headers);
    i->open.reset();
    co_return impl::wrap(std::move(d));
  };
}

auto stopped_task(std::shared_ptr<Impl> i) {
  return [i]() -> asio::awaitable<void> {
    auto turn = co_await i->lock.lock();
    if (!i->open) co_return;
    auto notice = i->open->stopped();
    turn.unlock();
    co_await std::move(notice);
  };
}

}  // namespace

void RpcResponder::head(uint16_t status, const Headers& headers) { impl::block(head_task(impl_, status, headers)); }
void RpcResponder::head(uint16_t status, const Headers& headers, Completion<void> done) {
  impl::later(head_task(impl_, status, headers), std::move(done));
}
void RpcResponder::write(const Bytes& data) { impl::block(write_task(impl_, data)); }
void RpcResponder::write(const Bytes& data, Completion<void> done) { impl::later(write_task(impl_, data), std::move(done)); }
void RpcResponder::finish() { impl::block(finish_task(impl_)); }
void RpcResponder::finish(Completion<void> done) { impl::later(finish_task(impl_), std::move(done)); }
void RpcResponder::respond(uint16_t status, const Headers& headers, const Bytes& body) {
  impl::block(respond_task(impl_, status, headers, body));
}
void RpcResponder::respond(uint16_t status, const Headers& headers, const Bytes& body, Completion<void> done) {
  impl::later(respond_task(impl_, status, headers, body), std::move(done));
}
std::shared_ptr<LinkDuplex> RpcResponder::acceptDuplex(const Headers& headers) {
  return impl::block(accept_duplex_task(impl_, headers));
}
void RpcResponder::acceptDuplex(const Headers& headers, Completion<std::shared_ptr<LinkDuplex>> done) {
  impl::later(accept_duplex_task(impl_, headers), std::move(done));
}
void RpcResponder::stopped() { impl::block_or_void("stopped", stopped_task(impl_)); }
void RpcResponder::stopped(DoneVoid done) { impl::later_or_void(stopped_task(impl_), std::move(done)); }

namespace impl {

asio::awaitable<void> ForeignRpc::handle(core::session::Session session, core::rpc::RpcRequest request, std::string body,
                                         std::unique_ptr<core::rpc::RpcResponder> responder) {
  auto i = std::make_shared<RpcResponder::Impl>();
  i->duplex = request.duplex;
  i->open = std::move(responder);
  {
    auto facadeResponder = std::make_shared<RpcResponder>(std::move(i));
    RpcRequest r{request.method, request.path, request.headers, request.duplex};
    try {
      service_->handle(wrap(std::move(session)), std::move(r), std::move(body), std::move(facadeResponder));
    } catch (...) {
      // A throwing handler answers nothing; its responder goes with it unless it kept one.
    }
  }
  co_return;
}

}  // namespace impl

}  // namespace kk_link_ffi
