#include "link/core/server/ServerHandshake.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/text/Encoding.h"
#include "link/core/async/ClockWait.h"
#include "link/core/wire/Framing.h"
#include "link/core/wire/JsonRecord.h"
#include "link/core/Log.h"
#include "link/core/async/Runtime.h"

namespace kk_link::server {

using namespace asio::experimental::awaitable_operators;
using error::DenyCode;
using log::LogLevel;
using session::CloseCode;

namespace {

void spawn(asio::awaitable<void> task) { asio::co_spawn(runtime::runtime().executor(), std::move(task), asio::detached); }

std::string source_text(const guard::Source& s) {
  using T = guard::Source::Type;
  switch (s.type) {
    case T::Ip4: return asio::ip::address_v4(asio::ip::address_v4::bytes_type{s.bytes[0], s.bytes[1], s.bytes[2], s.bytes[3]}).to_string();
    case T::Ip6: {
      asio::ip::address_v6::bytes_type b{};
      std::copy_n(s.bytes.begin(), 16, b.begin());
      return asio::ip::address_v6(b).to_string();
    }
    case T::Endpoint: return "endpoint " + kelo::hexEncode(std::string_view(reinterpret_cast<const char*>(s.bytes.data()), 32));
    case T::None: break;
  }
  return "?";
}

// The outcome of waiting for the first frame of the control stream.
struct HelloRead {
  std::optional<transport::Stream> stream;
  std::optional<kelo::Json> frame;
  bool failed = false;      // the connection or stream failed
  bool protocol = false;    // the frame did not read
};

asio::awaitable<void> read_hello(transport::ConnPtr conn, std::optional<transport::Stream> control,
                                 std::shared_ptr<sync::OneShot<std::shared_ptr<HelloRead>>> out) {
  auto r = std::make_shared<HelloRead>();
  try {
    if (!control) {
      auto s = co_await conn->accept_bi();
      if (!s) {
        r->failed = true;
        out->set(r);
        co_return;
      }
      control = std::move(*s);
    }
    r->stream = std::move(control);
    r->frame = co_await framing::read_frame(*r->stream->recv, session::kControlLimit);
  } catch (const error::LinkError& e) {
    (e.kind() == error::ErrorKind::Protocol ? r->protocol : r->failed) = true;
  } catch (const std::exception&) {
    r->failed = true;
  }
  out->set(r);
}

// The authenticator's answer, its failure as "busy": `||` waits for an operand that succeeds,
// so a call that threw would leave it waiting for the drop, the handshake's whole deadline.
asio::awaitable<AuthDecision> answer(asio::awaitable<AuthDecision> call) {
  std::string why;
  try {
    co_return co_await std::move(call);
  } catch (const std::system_error& e) {
    // Dropped by the handshake: nothing failed.
    if (e.code() != asio::error::operation_aborted) why = e.what();
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) log::log(LogLevel::warn, "link: the authenticator failed: " + kelo::escapeForLog(why));
  co_return AuthDeny{DenyCode::busy, "no answer"};
}

// Runs the authenticator until it decides or the handshake drops it: `dropped` cancels the
// call (its pending wait ends with operation_aborted), so an authenticator that never answers
// does not outlive the handshake. The handshake itself never waits for the call to unwind.
asio::awaitable<void> ask(std::shared_ptr<Authenticator> auth, AuthRequest req, std::shared_ptr<sync::Notify> dropped,
                          std::shared_ptr<sync::OneShot<std::shared_ptr<AuthDecision>>> out) {
  try {
    asio::awaitable<AuthDecision> call = answer(auth->authenticate(std::move(req)));
    // The call on the right: a variant on the left would be flattened into the result.
    auto r = co_await (dropped->notified() || std::move(call));
    static_assert(std::is_same_v<decltype(r), std::variant<std::monostate, AuthDecision>>);
    if (r.index() == 1) out->set(std::make_shared<AuthDecision>(std::move(std::get<1>(r))));
  } catch (const std::exception& e) {
    out->set(std::make_shared<AuthDecision>(AuthDeny{DenyCode::busy, "no answer"}));
  }
}

// Drops the authenticator's call when the handshake stops waiting for it, on every way out.
struct DropCall {
  std::shared_ptr<sync::Notify> dropped;
  ~DropCall() { dropped->notify_one(); }
};

bool contains(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

ServeState::ServeState(std::shared_ptr<const ServerOptions> o, std::shared_ptr<guard::Guard> g,
                       std::shared_ptr<session::IfaceCell> i, std::shared_ptr<std::atomic<uint64_t>> counter)
    : options(std::move(o)),
      settings(options->rpc_settings()),
      guard(std::move(g)),
      queue(std::make_shared<SessionQueue>()),
      iface(i ? std::move(i) : std::make_shared<session::IfaceCell>()),
      sessionCounter(counter ? std::move(counter) : std::make_shared<std::atomic<uint64_t>>(1)) {}

ServeState::~ServeState() { queue->close_sending(); }

std::shared_ptr<sync::OneShot<transport::Ended>> watch_end(const transport::ConnPtr& conn) {
  auto ended = std::make_shared<sync::OneShot<transport::Ended>>();
  spawn([](transport::ConnPtr c, std::shared_ptr<sync::OneShot<transport::Ended>> e) -> asio::awaitable<void> {
    e->set(co_await c->closed());
  }(conn, ended));
  return ended;
}

void failed(ServeState& state, guard::Kind kind, const guard::Source& source, const std::string& reason) {
  if (!state.guard->failed_as_at(kind, source, state.guard->clock().now())) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(state.guard->settings().cooldownMs).count();
  log::log(LogLevel::warn, "link: " + source_text(source) + " blocked (" + guard::name(kind) + ") for " + std::to_string(secs) +
                               " s after repeated failures (" + reason + ")");
}

asio::awaitable<void> deny(transport::Conn& conn, transport::Stream& control, const kelo::Json& denied, DenyCode code,
                           bool quic, sync::OneShot<transport::Ended>& ended) {
  bool sent = false;
  try {
    co_await framing::write_frame(*control.send, denied, session::kControlLimit);
    sent = true;
    if (quic) co_await control.send->finish();
  } catch (const std::exception&) {
  }
  // Give the client time to read the denial before the close overtakes it.
  if (sent) co_await (ended.wait() || runtime::sleep_for(2.0));
  conn.close(CloseCode::for_deny(code), error::deny_text(code));
  control.send.reset();
  control.recv.reset();
}

asio::awaitable<void> serve(std::shared_ptr<ServeState> state, Incoming in) {
  const ServerOptions& opt = *state->options;
  transport::ConnPtr conn = in.conn;
  auto ended = watch_end(conn);
  bool quic = !in.webRtc;

  // Waiting for the hello.
  auto helloBox = std::make_shared<sync::OneShot<std::shared_ptr<HelloRead>>>();
  spawn(read_hello(conn, std::move(in.control), helloBox));
  double deadline = runtime::clock().now() + opt.helloDeadline;
  auto first = co_await (in.permit->sent_away() || helloBox->wait() || runtime::sleep_until(deadline));
  if (first.index() == 0) {
    conn->close(CloseCode::busy, "busy");
    co_return;
  }
  if (first.index() == 2) {
    failed(*state, in.kind, in.source, "no hello");
    conn->close(CloseCode::protocol, "no hello within 5 s");
    co_return;
  }
  std::shared_ptr<HelloRead> read = std::get<1>(first);
  auto badHello = [&](const std::string& reason) {
    failed(*state, in.kind, in.source, "bad hello");
    conn->close(CloseCode::protocol, reason);
  };
  if (read->protocol) co_return badHello("expected hello");
  if (read->failed) {
    failed(*state, in.kind, in.source, "closed before hello");
    co_return;
  }
  if (!read->frame) co_return badHello("expected hello");
  const kelo::Json& frame = *read->frame;
  auto t = frame.find("t");
  if (t == frame.end() || !t->is_string() || t->get<std::string>() != "hello") co_return badHello("expected hello");
  auto v = frame.find("v");
  if (v == frame.end() || !v->is_number_integer() || v->get<int64_t>() != 1) {
    conn->close(CloseCode::protocol, "unsupported version");
    co_return;
  }
  session::Hello hello;
  try {
    hello = session::read_hello(frame);
  } catch (const std::exception& e) {
    co_return badHello(std::string("hello: ") + e.what());
  }
  transport::Stream control = std::move(*read->stream);

  auto denyBusy = [&](const char* message) -> asio::awaitable<void> {
    kelo::Json denied = session::denied_message("busy", message);
    co_await deny(*conn, control, denied, DenyCode::busy, quic, *ended);
  };
  if (!in.permit->hello_received()) {
    co_await denyBusy("busy");
    co_return;
  }

  // The authenticator.
  AuthRequest req{hello, conn->remote_id(), in.sourceAddr, in.sourceRelay, in.path};
  auto decisionBox = std::make_shared<sync::OneShot<std::shared_ptr<AuthDecision>>>();
  DropCall dropCall{std::make_shared<sync::Notify>()};
  spawn(ask(opt.authenticator, std::move(req), dropCall.dropped, decisionBox));
  double authDeadline = runtime::clock().now() + 10.0;
  auto second = co_await (ended->wait() || in.permit->sent_away() || decisionBox->wait() || runtime::sleep_until(authDeadline));
  dropCall.dropped->notify_one();
  std::string who = kelo::escapeForLog(hello.device.name) + " (" + kelo::escapeForLog(hello.device.id) + ")";
  if (second.index() == 0) {
    log::log(LogLevel::debug, "link: " + who + " closed while in the authenticator");
    co_return;
  }
  if (second.index() == 1) {
    co_await denyBusy("busy");
    co_return;
  }
  AuthDecision decision = second.index() == 2 ? *std::get<2>(second) : AuthDecision(AuthDeny{DenyCode::busy, "no answer"});

  if (auto* d = std::get_if<AuthDeny>(&decision)) {
    in.permit.reset();
    if (d->code == DenyCode::unauthorized) failed(*state, in.kind, in.source, "unauthorized");
    log::log(LogLevel::info, "link: denied " + who + ": " + error::deny_text(d->code) + " " + kelo::escapeForLog(d->message));
    kelo::Json denied = session::denied_message(error::deny_text(d->code), d->message);
    co_await deny(*conn, control, denied, d->code, quic, *ended);
    co_return;
  }
  auto& accept = std::get<AuthAccept>(decision);
  bool credit = in.webRtc && contains(hello.features, "credit");
  std::vector<std::string> features = accept.features ? *accept.features : opt.features;
  features = with_duplex(std::move(features), opt.duplex && opt.rpcHandler);
  features = with_feature(std::move(features), "credit", credit);
  session::Welcome welcome{opt.server, accept.principal, std::move(features),
                           in.webRtc ? 1200u : uint32_t(conn->max_datagram_size())};
  if (!in.permit->authenticated()) {
    co_await denyBusy("busy");
    co_return;
  }
  if (credit) conn->enable_credit();
  try {
    kelo::Json message = session::welcome_message(welcome);
    co_await framing::write_frame(*control.send, message, session::kControlLimit);
  } catch (const std::exception& e) {
    log::log(LogLevel::debug, std::string("link: welcome not sent: ") + e.what());
    co_return;
  }
  session::StartArgs args;
  args.engine = media::Engine::of(std::move(in.media));
  args.hello = std::move(hello);
  args.welcome = std::move(welcome);
  args.conn = conn;
  args.control = std::move(control);
  args.permit = std::move(in.permit);
  args.bitrate = in.bitrate;
  args.pathContext = in.knownDirect;
  args.iface = state->iface;
  args.id = state->sessionCounter->fetch_add(1);
  args.handler = opt.rpcHandler;
  args.settings = state->settings;
  args.isServer = true;
  args.ended = ended;
  session::Session s = session::Session::start(std::move(args));
  if (!co_await state->queue->push(s)) {
    std::string reason = "not listening";
    co_await s.close(CloseCode::shuttingDown, reason);
  }
}

error::LinkError denied_by_close(transport::Conn& conn, const std::optional<transport::Ended>& ended) {
  if (!ended && !conn.is_closed()) return error::protocol("control stream ended before welcome");
  if (!ended) return error::closed("closed");
  session::CloseInfo info = ended->info(conn.recorded_close());
  if (info.code && info.code->number() >= 1 && info.code->number() <= 3)
    return error::LinkError(DenyCode(info.code->number() - 1), info.reason);
  return error::closed(info.describe());
}

}  // namespace kk_link::server
