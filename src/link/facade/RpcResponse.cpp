#include "link/facade/RpcResponse.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "link/facade/impl/Handles.h"
#include "link/facade/impl/Run.h"

namespace kk_link_ffi {

namespace core = kk_link;

namespace {

template <class I>
auto chunk_task(std::shared_ptr<I> i) {
  return [i]() -> asio::awaitable<std::optional<Bytes>> {
    auto turn = co_await i->lock.lock();
    co_return co_await i->body.chunk();
  };
}

template <class I>
auto read_all_task(std::shared_ptr<I> i, uint64_t limit) {
  return [i, limit]() -> asio::awaitable<Bytes> {
    auto turn = co_await i->lock.lock();
    co_return co_await i->body.read_all(limit);
  };
}

}  // namespace

uint16_t RpcResponse::status() const { return impl_->status; }
Headers RpcResponse::headers() const { return impl_->headers; }
std::optional<Bytes> RpcResponse::chunk() { return impl::block(chunk_task(impl_)); }
void RpcResponse::chunk(Completion<std::optional<Bytes>> done) { impl::later(chunk_task(impl_), std::move(done)); }
Bytes RpcResponse::readAll(uint64_t limit) { return impl::block(read_all_task(impl_, limit)); }
void RpcResponse::readAll(uint64_t limit, Completion<Bytes> done) { impl::later(read_all_task(impl_, limit), std::move(done)); }

void RpcResponse::cancel() {
  if (auto turn = impl_->lock.try_lock(); turn.owns_lock()) {
    impl_->body.cancel();
    return;
  }
  // A read holds the body: the cancel follows it, never interrupts it.
  asio::co_spawn(
      core::runtime::runtime().executor(),
      [i = impl_]() -> asio::awaitable<void> {
        auto turn = co_await i->lock.lock();
        i->body.cancel();
      },
      asio::detached);
}

uint16_t DuplexResponse::status() const { return impl_->status; }
Headers DuplexResponse::headers() const { return impl_->headers; }
std::shared_ptr<LinkDuplex> DuplexResponse::duplex() const { return impl_->duplex; }
Bytes DuplexResponse::readAll(uint64_t limit) { return impl::block(read_all_task(impl_, limit)); }
void DuplexResponse::readAll(uint64_t limit, Completion<Bytes> done) {
  impl::later(read_all_task(impl_, limit), std::move(done));
}

}  // namespace kk_link_ffi
