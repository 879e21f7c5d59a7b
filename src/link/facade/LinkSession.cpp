#include "link/facade/LinkSession.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "link/core/wire/Datagram.h"
#include "link/core/wire/Framing.h"
#include "link/facade/impl/Convert.h"
#include "link/facade/impl/Handles.h"
#include "link/facade/impl/Run.h"

namespace kk_link_ffi {

namespace core = kk_link;

namespace impl {

std::shared_ptr<LinkSession> wrap(core::session::Session session) {
  auto i = std::make_shared<LinkSession::Impl>();
  i->session = std::move(session);
  return std::make_shared<LinkSession>(std::move(i));
}

}  // namespace impl

namespace {

// Checked on the caller's side, before any task starts.
kelo::Json control_message(const std::string& json) {
  kelo::Json value;
  if (auto fault = impl::parse_json(json, value)) throw LinkError(ErrorKind::InvalidArgument, "control message: " + *fault);
  auto t = value.is_object() ? value.find("t") : value.end();
  if (!value.is_object() || t == value.end() || !t->is_string())
    throw LinkError(ErrorKind::InvalidArgument, "a control message is a JSON object with a string t");
  const std::string& type = t->get_ref<const std::string&>();
  if (type == "hello" || type == "welcome" || type == "denied")
    throw LinkError(ErrorKind::InvalidArgument, type + " is the handshake's");
  // The frame limit is told here too, so the caller learns it without a round on the runtime.
  std::string text = impl::json_text(value);
  if (text.size() > core::session::kControlLimit)
    throw LinkError(ErrorKind::InvalidArgument,
                    "frame of " + std::to_string(text.size()) + " bytes is over " + std::to_string(core::session::kControlLimit));
  return value;
}

auto send_control_task(core::session::Session s, kelo::Json message) {
  return [s, message = std::move(message)]() mutable -> asio::awaitable<void> { co_await s.send_control(message); };
}

auto recv_control_task(core::session::Session s) {
  return [s]() mutable -> asio::awaitable<std::optional<std::string>> {
    std::optional<kelo::Json> m = co_await s.next_control();
    if (!m) co_return std::nullopt;
    co_return impl::json_text(*m);
  };
}

void check_channel(uint8_t channel) { impl::now([&] { core::datagram::check_channel(channel); }); }

auto recv_datagram_task(core::session::Session s, uint8_t channel) {
  return [s, channel]() mutable -> asio::awaitable<std::optional<Bytes>> { co_return co_await s.recv_datagram(channel); };
}

auto server_event_task(core::session::Session s) {
  return [s]() mutable -> asio::awaitable<std::optional<ServerMediaEvent>> {
    auto e = co_await s.next_server_event();
    if (!e) co_return std::nullopt;
    co_return impl::from_core(*e);
  };
}

auto client_event_task(core::session::Session s) {
  return [s]() mutable -> asio::awaitable<std::optional<ClientMediaEvent>> {
    auto e = co_await s.next_client_event();
    if (!e) co_return std::nullopt;
    co_return impl::from_core(*e);
  };
}

auto close_task(core::session::Session s, uint64_t code, std::string reason) {
  return [s, code, reason = std::move(reason)]() mutable -> asio::awaitable<void> {
    co_await s.close(core::session::CloseCode::from_number(code), reason);
  };
}

auto closed_task(core::session::Session s) {
  return [s]() mutable -> asio::awaitable<CloseInfo> {
    core::session::CloseInfo info = co_await s.wait_closed();
    co_return impl::from_core(info);
  };
}

}  // namespace

uint64_t LinkSession::id() const { return impl_->session.id(); }
std::string LinkSession::remoteId() const { return impl_->session.remote_id(); }
bool LinkSession::isServer() const { return impl_->session.is_server(); }
bool LinkSession::isClosed() const { return impl_->session.is_closed(); }
Hello LinkSession::hello() const { return impl::from_core(impl_->session.hello()); }
Welcome LinkSession::welcome() const { return impl::from_core(impl_->session.welcome()); }

Transport LinkSession::transport() const {
  return dynamic_cast<core::session::RtcSeam*>(impl_->session.conn().get()) ? Transport::rtc : Transport::quic;
}

PathInfo LinkSession::path() const { return impl::from_core(impl_->session.path()); }
uint32_t LinkSession::maxDatagramSize() const { return uint32_t(impl_->session.conn()->max_datagram_size()); }

void LinkSession::sendControl(const std::string& json) { impl::block(send_control_task(impl_->session, control_message(json))); }

void LinkSession::sendControl(const std::string& json, Completion<void> done) {
  kelo::Json message;
  try {
    message = control_message(json);
  } catch (const LinkError& e) {
    if (done) done(e);
    return;
  }
  impl::later(send_control_task(impl_->session, std::move(message)), std::move(done));
}

std::optional<std::string> LinkSession::recvControl() {
  return impl::block_or("recvControl", recv_control_task(impl_->session), std::optional<std::string>());
}

void LinkSession::recvControl(Done<std::optional<std::string>> done) {
  impl::later_or(recv_control_task(impl_->session), std::optional<std::string>(), std::move(done));
}

void LinkSession::sendDatagram(uint8_t channel, const Bytes& payload) {
  impl::now([&] { impl_->session.send_datagram(channel, payload); });
}

void LinkSession::sendDatagramRaw(const Bytes& datagram) {
  impl::now([&] {
    auto& s = impl_->session;
    core::datagram::send_raw(*s.conn(), s.inner()->mux.counters(), datagram);
  });
}

std::optional<Bytes> LinkSession::recvDatagram(uint8_t channel) {
  check_channel(channel);
  return impl::block(recv_datagram_task(impl_->session, channel));
}

void LinkSession::recvDatagram(uint8_t channel, Completion<std::optional<Bytes>> done) {
  try {
    check_channel(channel);
  } catch (const LinkError& e) {
    if (done) done(e);
    return;
  }
  impl::later(recv_datagram_task(impl_->session, channel), std::move(done));
}

std::optional<ServerMediaEvent> LinkSession::nextServerEvent() {
  return impl::block_or("nextServerEvent", server_event_task(impl_->session), std::optional<ServerMediaEvent>());
}

void LinkSession::nextServerEvent(Done<std::optional<ServerMediaEvent>> done) {
  impl::later_or(server_event_task(impl_->session), std::optional<ServerMediaEvent>(), std::move(done));
}

std::optional<ClientMediaEvent> LinkSession::nextClientEvent() {
  return impl::block_or("nextClientEvent", client_event_task(impl_->session), std::optional<ClientMediaEvent>());
}

void LinkSession::nextClientEvent(Done<std::optional<ClientMediaEvent>> done) {
  impl::later_or(client_event_task(impl_->session), std::optional<ClientMediaEvent>(), std::move(done));
}

void LinkSession::close(uint64_t code, const std::string& reason) {
  impl::block_or_void("close", close_task(impl_->session, code, reason));
}

void LinkSession::close(uint64_t code, const std::string& reason, DoneVoid done) {
  impl::later_or_void(close_task(impl_->session, code, reason), std::move(done));
}

CloseInfo LinkSession::closed() { return impl::block_or("closed", closed_task(impl_->session), impl::internal_close()); }

void LinkSession::closed(Done<CloseInfo> done) {
  impl::later_or(closed_task(impl_->session), impl::internal_close(), std::move(done));
}

}  // namespace kk_link_ffi
