#include "link/core/endpoint/ClientHandshake.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "link/core/async/ClockWait.h"
#include "link/core/wire/Framing.h"
#include "link/core/LinkError.h"
#include "link/core/async/Runtime.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/server/ServerHandshake.h"

namespace kk_link::client {

using namespace asio::experimental::awaitable_operators;
using session::CloseCode;

namespace {

struct Exchange {
  std::optional<kelo::Json> frame;
  bool failed = false;
};

asio::awaitable<void> exchange(transport::Stream* control, kelo::Json hello, std::shared_ptr<sync::OneShot<std::shared_ptr<Exchange>>> out) {
  auto r = std::make_shared<Exchange>();
  try {
    co_await framing::write_frame(*control->send, hello, session::kControlLimit);
    r->frame = co_await framing::read_frame(*control->recv, session::kControlLimit);
    if (!r->frame) r->failed = true;
  } catch (const std::exception&) {
    r->failed = true;
  }
  out->set(r);
}

}  // namespace

session::Hello hello_to_send(session::Hello hello, bool credit, bool webRtc) {
  std::erase(hello.features, std::string("credit"));
  if (credit && webRtc) hello.features.push_back("credit");
  return hello;
}

asio::awaitable<session::Session> client_handshake(transport::ConnPtr conn, transport::Stream control, session::Hello hello,
                                                   DialOptions options, cc::TargetBitrate bitrate, ClientSide side) {
  // The dial held the connection's moves so that the session opens on the path it found:
  // they may start once it has (or the handshake failed).
  struct Release {
    transport::ConnPtr c;
    ~Release() { transport::quic::release_moves(c); }
  } release{conn};
  auto engine = std::make_unique<kk_link_media::client::ClientMedia>();
  hello = hello_to_send(std::move(hello), options.credit, side.webRtc);
  auto ended = server::watch_end(conn);

  // The exchange task borrows the stream; it is kept alive here until the task has finished.
  auto stream = std::make_shared<transport::Stream>(std::move(control));
  auto box = std::make_shared<sync::OneShot<std::shared_ptr<Exchange>>>();
  asio::co_spawn(runtime::runtime().executor(),
                 [](std::shared_ptr<transport::Stream> s, kelo::Json h, auto out) -> asio::awaitable<void> {
                   co_await exchange(s.get(), std::move(h), out);
                 }(stream, session::hello_message(hello), box),
                 asio::detached);
  double now = runtime::clock().now();
  double deadline = now + options.handshakeTimeout;
  std::shared_ptr<Exchange> ex;
  if (std::isfinite(deadline)) {
    auto r = co_await (box->wait() || runtime::sleep_until(deadline));
    if (r.index() == 1) {
      conn->close(CloseCode::normal, "no welcome");
      throw error::LinkError(error::ErrorKind::Timeout, "welcome");
    }
    ex = std::get<0>(r);
  } else {
    ex = co_await box->wait();
  }
  if (ex->failed) {
    std::optional<transport::Ended> e = ended->peek();
    if (!e && conn->is_closed()) e = co_await ended->wait();
    throw server::denied_by_close(*conn, e);
  }
  const kelo::Json& f = *ex->frame;
  auto t = f.find("t");
  std::string type = t != f.end() && t->is_string() ? t->get<std::string>() : std::string();
  if (type == "denied") {
    auto c = f.find("code");
    error::DenyCode code = error::parse_deny_code(c != f.end() && c->is_string() ? c->get<std::string>() : "");
    auto m = f.find("message");
    std::string message = m != f.end() && m->is_string() ? m->get<std::string>() : "";
    conn->close(CloseCode::for_deny(code), error::deny_text(code));
    throw error::LinkError(code, message);
  }
  if (type != "welcome") {
    conn->close(CloseCode::protocol, "expected welcome");
    throw error::protocol("expected welcome or denied");
  }
  session::Welcome welcome;
  try {
    welcome = session::read_welcome(f);
  } catch (const std::exception& e) {
    // The dial fails, so the connection must not stay open for the server's session.
    conn->close(CloseCode::protocol, "bad welcome");
    throw error::protocol(std::string("welcome: ") + e.what());
  }
  bool askedCredit = std::find(hello.features.begin(), hello.features.end(), "credit") != hello.features.end();
  if (askedCredit && std::find(welcome.features.begin(), welcome.features.end(), "credit") != welcome.features.end())
    conn->enable_credit();
  session::StartArgs args;
  args.engine = media::Engine::of(std::move(engine));
  args.hello = std::move(hello);
  args.welcome = std::move(welcome);
  args.conn = conn;
  args.control = std::move(*stream);
  args.bitrate = std::move(bitrate);
  args.pathContext = std::move(side.pathContext);
  args.iface = side.iface;
  args.id = side.nextSessionId ? side.nextSessionId() : 0;
  args.isServer = false;
  args.ended = ended;
  co_return session::Session::start(std::move(args));
}

}  // namespace kk_link::client
