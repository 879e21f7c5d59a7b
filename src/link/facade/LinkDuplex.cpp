#include "link/facade/LinkDuplex.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <exception>

#include "link/facade/impl/Handles.h"
#include "link/facade/impl/Run.h"

namespace kk_link_ffi {

namespace core = kk_link;
using namespace asio::experimental::awaitable_operators;
using Impl = LinkDuplex::Impl;

namespace impl {

std::shared_ptr<LinkDuplex> wrap(core::rpc::Duplex duplex) {
  auto i = std::make_shared<LinkDuplex::Impl>();
  i->sender.emplace(std::move(duplex.sender));
  i->receiver.emplace(std::move(duplex.receiver));
  return std::make_shared<LinkDuplex>(std::move(i));
}

}  // namespace impl

namespace {

core::rpc::DuplexMessage to_core(const DuplexMessage& m) {
  if (auto* t = std::get_if<DuplexMessage::Text>(&m.value)) return {core::rpc::DuplexMessage::Text{t->text}};
  if (auto* b = std::get_if<DuplexMessage::Binary>(&m.value)) return {core::rpc::DuplexMessage::Binary{b->data}};
  const auto& c = std::get<DuplexMessage::Close>(m.value);
  return {core::rpc::DuplexMessage::Close{c.code, c.reason}};
}

DuplexMessage from_core(core::rpc::DuplexMessage m) {
  if (auto* t = std::get_if<core::rpc::DuplexMessage::Text>(&m.value)) return {DuplexMessage::Text{std::move(t->text)}};
  if (auto* b = std::get_if<core::rpc::DuplexMessage::Binary>(&m.value)) return {DuplexMessage::Binary{std::move(b->data)}};
  auto& c = std::get<core::rpc::DuplexMessage::Close>(m.value);
  return {DuplexMessage::Close{c.code, std::move(c.reason)}};
}

void stop_receiving(Impl& i) {
  if (i.receiver) {
    i.receiver->cancel();
    i.receiver.reset();
  }
}

// One receive whose failure is its result: `||` waits for a branch that succeeds, so a
// receive that throws (the peer reset the stream) would otherwise wait for a cancel that
// may never come.
struct Received {
  std::optional<core::rpc::DuplexMessage> message;
  std::exception_ptr failure;
};
asio::awaitable<Received> receive(core::rpc::DuplexReceiver& receiver) {
  Received out;
  try {
    out.message = co_await receiver.recv();
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

auto recv_task(std::shared_ptr<Impl> i) {
  return [i]() -> asio::awaitable<std::optional<DuplexMessage>> {
    if (i->cancelled) co_return std::nullopt;
    auto turn = co_await i->receiving.lock();
    if (i->cancelled || !i->receiver) {
      stop_receiving(*i);
      co_return std::nullopt;
    }
    auto raced = co_await (receive(*i->receiver) || i->cancelWake.notified());
    if (raced.index() == 1) {
      stop_receiving(*i);
      co_return std::nullopt;
    }
    auto received = std::get<0>(std::move(raced));
    if (received.failure) std::rethrow_exception(received.failure);
    if (!received.message) co_return std::nullopt;
    co_return from_core(std::move(*received.message));
  };
}

auto send_task(std::shared_ptr<Impl> i, core::rpc::DuplexMessage m) {
  return [i, m = std::move(m)]() -> asio::awaitable<void> {
    auto turn = co_await i->sending.lock();
    if (!i->sender) {
      (void)m.encode();  // an oversized message is told as such, finished or not
      throw core::error::closed("duplex stream finished");
    }
    co_await i->sender->send(m);
  };
}

auto finish_task(std::shared_ptr<Impl> i) {
  return [i]() -> asio::awaitable<void> {
    auto turn = co_await i->sending.lock();
    std::optional<core::rpc::DuplexSender> s = std::move(i->sender);
    i->sender.reset();
    if (!s) co_return;
    co_await s->finish();
  };
}

}  // namespace

LinkDuplex::~LinkDuplex() = default;

std::optional<DuplexMessage> LinkDuplex::recv() { return impl::block(recv_task(impl_)); }
void LinkDuplex::recv(Completion<std::optional<DuplexMessage>> done) { impl::later(recv_task(impl_), std::move(done)); }
void LinkDuplex::send(const DuplexMessage& message) { impl::block(send_task(impl_, to_core(message))); }
void LinkDuplex::send(const DuplexMessage& message, Completion<void> done) {
  impl::later(send_task(impl_, to_core(message)), std::move(done));
}
void LinkDuplex::finish() { impl::block(finish_task(impl_)); }
void LinkDuplex::finish(Completion<void> done) { impl::later(finish_task(impl_), std::move(done)); }

void LinkDuplex::cancel() {
  impl_->cancelled = true;
  impl_->cancelWake.notify_one();
  asio::co_spawn(
      core::runtime::runtime().executor(),
      [i = impl_]() -> asio::awaitable<void> {
        auto turn = co_await i->receiving.lock();
        stop_receiving(*i);
      },
      asio::detached);
}

}  // namespace kk_link_ffi
