// Calls and the speed test from the client side of a LinkSession.

#include "link/core/session/Duplex.h"
#include "link/core/session/Probe.h"
#include "link/core/session/Rpc.h"
#include "link/facade/LinkSession.h"
#include "link/facade/impl/Convert.h"
#include "link/facade/impl/Handles.h"
#include "link/facade/impl/Run.h"

namespace kk_link_ffi {

namespace core = kk_link;

namespace {

core::rpc::RpcRequest core_request(const RpcRequest& r, bool duplex) {
  return {r.method, r.path, impl::lower_headers(r.headers), duplex};
}

auto request_task(core::session::Session s, core::rpc::RpcRequest request, Bytes body) {
  return [s, request = std::move(request), body = std::move(body)]() mutable -> asio::awaitable<std::shared_ptr<RpcResponse>> {
    core::rpc::RpcResponse r = co_await core::rpc::request(s, request, body);
    auto i = std::make_shared<RpcResponse::Impl>();
    i->status = r.status;
    i->headers = std::move(r.headers);
    i->body = std::move(r.body);
    co_return std::make_shared<RpcResponse>(std::move(i));
  };
}

auto duplex_task(core::session::Session s, core::rpc::RpcRequest request) {
  return [s, request = std::move(request)]() mutable -> asio::awaitable<std::shared_ptr<DuplexResponse>> {
    core::rpc::DuplexResponse r = co_await core::rpc::request_duplex(s, request);
    auto i = std::make_shared<DuplexResponse::Impl>();
    i->status = r.status;
    i->headers = std::move(r.headers);
    if (r.duplex) i->duplex = impl::wrap(std::move(*r.duplex));
    i->body = std::move(r.body);
    co_return std::make_shared<DuplexResponse>(std::move(i));
  };
}

auto probe_task(core::session::Session s, uint64_t ms) {
  return [s, ms]() mutable -> asio::awaitable<ProbeReport> {
    core::probe::ProbeReport r = co_await core::probe::run(s, ms);
    co_return impl::from_core(r);
  };
}

}  // namespace

std::shared_ptr<RpcResponse> LinkSession::request(const RpcRequest& request, const Bytes& body) {
  return impl::block(request_task(impl_->session, core_request(request, false), body));
}

void LinkSession::request(const RpcRequest& request, const Bytes& body, Completion<std::shared_ptr<RpcResponse>> done) {
  impl::later(request_task(impl_->session, core_request(request, false), body), std::move(done));
}

std::shared_ptr<DuplexResponse> LinkSession::requestDuplex(const RpcRequest& request) {
  return impl::block(duplex_task(impl_->session, core_request(request, true)));
}

void LinkSession::requestDuplex(const RpcRequest& request, Completion<std::shared_ptr<DuplexResponse>> done) {
  impl::later(duplex_task(impl_->session, core_request(request, true)), std::move(done));
}

ProbeReport LinkSession::probe(uint64_t durationMs) { return impl::block(probe_task(impl_->session, durationMs)); }

void LinkSession::probe(uint64_t durationMs, Completion<ProbeReport> done) {
  impl::later(probe_task(impl_->session, durationMs), std::move(done));
}

}  // namespace kk_link_ffi
