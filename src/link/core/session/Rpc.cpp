#include "link/core/session/Rpc.h"

#include "link/core/session/Duplex.h"
#include "link/core/wire/Framing.h"
#include "link/core/LinkError.h"
#include "link/core/session/Session.h"

namespace kk_link::rpc {

using error::LinkError;

kelo::Json RpcRequest::to_json() const {
  kelo::Json h = kelo::Json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  kelo::Json o{{"m", method}, {"p", path}, {"h", std::move(h)}};
  if (duplex) o["duplex"] = true;
  return o;
}

RpcRequest RpcRequest::from_json(const kelo::Json& head) {
  RpcRequest r;
  auto m = head.find("m");
  if (m == head.end() || !m->is_string()) throw error::protocol("request without m");
  auto p = head.find("p");
  if (p == head.end() || !p->is_string()) throw error::protocol("request without p");
  r.method = m->get<std::string>();
  r.path = p->get<std::string>();
  auto h = head.find("h");
  r.headers = headers_from(h == head.end() ? nullptr : &*h);
  auto d = head.find("duplex");
  r.duplex = d != head.end() && d->is_boolean() && d->get<bool>();
  return r;
}

Headers headers_from(const kelo::Json* value) {
  Headers out;
  if (!value || !value->is_object()) return out;
  // nlohmann's object keeps its members in byte order of the names.
  for (const auto& [name, v] : value->items()) {
    if (v.is_null()) continue;
    std::string key = name;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    out[key] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out;
}

RpcResponder::RpcResponder(std::unique_ptr<transport::SendHalf> send)
    : send_(std::move(send)), gone_(std::make_shared<sync::OneShot<bool>>()) {
  // The transport tells when the client went away from the stream; the watcher keeps only the
  // one-shot, never the responder.
  if (send_) send_->on_stopped([gone = gone_] { gone->set(true); });
}

RpcResponder::~RpcResponder() {
  if (send_) send_->reset();
  if (recv_) recv_->stop();
  gone_->set(true);
}

asio::awaitable<void> RpcResponder::head(uint16_t status, const Headers& headers) {
  if (headSent_) throw error::invalid("response head already sent");
  if (!send_) throw error::closed("response already finished");
  kelo::Json h = kelo::Json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  kelo::Json frame = kelo::Json::object();
  frame["h"] = std::move(h);
  frame["s"] = status;
  co_await framing::write_frame(*send_, frame, framing::kCallHeadLimit);
  headSent_ = true;
}

asio::awaitable<void> RpcResponder::write(std::string_view bytes) {
  if (!headSent_) throw error::invalid("send the response head first");
  if (!send_) throw error::closed("response already finished");
  co_await send_->write_all(bytes);
}

asio::awaitable<void> RpcResponder::finish(bool delivered) {
  if (!send_) throw error::closed("response already finished");
  if (!headSent_) {
    Headers none;
    co_await head(200, none);
  }
  std::unique_ptr<transport::SendHalf> half = std::move(send_);
  gone_->set(true);
  co_await half->finish();
  if (delivered) co_await half->delivered();
}

asio::awaitable<void> RpcResponder::respond(uint16_t status, const Headers& headers, std::string_view body) {
  co_await head(status, headers);
  if (!body.empty()) co_await write(body);
  co_await finish();
}

transport::SendHalf& RpcResponder::stream() {
  if (!send_) throw error::closed("response already finished");
  return *send_;
}

namespace {
asio::awaitable<void> wait_gone(std::shared_ptr<sync::OneShot<bool>> gone) { co_await gone->wait(); }
}  // namespace

asio::awaitable<void> RpcResponder::stopped() {
  // Not a coroutine itself: the waiter takes its one-shot now, so it never touches the
  // responder, which may be finished or dropped while it waits.
  if (!send_) gone_->set(true);
  return wait_gone(gone_);
}

namespace {
std::string error_body(const std::string& message) {
  kelo::Json error = kelo::Json::object();
  error["error"] = message;
  return kelo::JsonWriter::compact(error);
}
Headers json_headers() { return Headers{{"content-type", "application/json"}}; }
}  // namespace

asio::awaitable<void> respond_error(RpcResponder& responder, uint16_t status, const std::string& message,
                                    bool delivered) {
  std::string body = error_body(message);
  Headers headers = json_headers();
  co_await responder.head(status, headers);
  co_await responder.write(body);
  co_await responder.finish(delivered);
}

asio::awaitable<std::optional<std::string>> RpcBody::chunk() {
  if (!recv_) co_return std::nullopt;
  std::string buf(kBodyChunk, '\0');
  std::optional<size_t> n;
  try {
    n = co_await recv_->read(std::span<char>(buf.data(), buf.size()));
  } catch (const LinkError& e) {
    recv_.reset();
    throw error::closed("response body: " + std::string(e.what()));
  } catch (const std::exception& e) {
    recv_.reset();
    throw error::closed(std::string("response body: ") + e.what());
  }
  if (!n) {
    recv_.reset();
    co_return std::nullopt;
  }
  buf.resize(*n);
  co_return buf;
}

asio::awaitable<std::string> RpcBody::read_all(uint64_t limit) {
  std::string out;
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return out;
    if (out.size() + piece->size() > limit) {
      cancel();
      throw error::protocol("response body over " + std::to_string(limit) + " bytes");
    }
    out += *piece;
  }
}

void RpcBody::cancel() {
  if (auto half = std::move(recv_)) half->cancel();
}

namespace {

std::string_view path_only(std::string_view p) { return p.substr(0, p.find('?')); }

}  // namespace

asio::awaitable<void> serve_one(session::Session session, transport::Stream stream, std::shared_ptr<const RpcSettings> settings,
                                std::shared_ptr<RpcHandler> handler) {
  auto responder = std::make_unique<RpcResponder>(std::move(stream.send));
  std::unique_ptr<transport::RecvHalf> recv = std::move(stream.recv);
  std::optional<kelo::Json> head;
  try {
    head = co_await framing::read_frame(*recv, framing::kCallHeadLimit);
  } catch (const std::exception&) {
    co_return;  // the responder's release resets the stream
  }
  if (!head) co_return;

  RpcRequest req;
  std::optional<std::string> bad;
  try {
    req = RpcRequest::from_json(*head);
  } catch (const LinkError& e) {
    bad = e.what();
  }
  // The receive side stops first, unless `unread`: then the rest of the body stays unread, so
  // that flow control holds the client at the window, and once the transport has the whole
  // answer the receive side is cancelled (QUIC: STOP_SENDING; WebRTC: the stream's reset), on
  // which the client's writes fail and it reads the answer, instead of sending the rest of a
  // large body for nothing.
  auto refuse = [&](uint16_t status, const char* message, bool unread = false) -> asio::awaitable<void> {
    if (!unread) recv->stop();
    try {
      std::string text = message;
      co_await respond_error(*responder, status, text, unread);
    } catch (const std::exception&) {
    }
    if (unread) recv->cancel();
  };
  if (bad) {
    co_await refuse(400, bad->c_str());
    co_return;
  }
  std::string_view p = path_only(req.path);
  for (const auto& blocked : settings->blockedPaths) {
    if (p == blocked) {
      co_await refuse(404, "not available over RPC");
      co_return;
    }
  }
  if (req.duplex) {
    if (!settings->duplex) {
      co_await refuse(400, "duplex requests are not taken here");
      co_return;
    }
    recv->limit(kDuplexReceiveLimit, true);
    responder->hold_receive(std::move(recv));
    std::string noBody;
    co_await handler->handle(std::move(session), std::move(req), std::move(noBody), std::move(responder));
    co_return;
  }
  uint64_t max = settings->maxRequestBody;
  recv->limit(max > UINT64_MAX - 2'097'152 ? UINT64_MAX : max + 2'097'152, false);
  std::string body;
  std::string buf(kBodyChunk, '\0');
  for (;;) {
    std::optional<size_t> n;
    try {
      n = co_await recv->read(std::span<char>(buf.data(), buf.size()));
    } catch (const std::exception&) {
      co_return;
    }
    if (!n) break;
    if (body.size() + *n > max) {
      body.clear();
      co_await refuse(413, "request body too large", true);
      co_return;
    }
    body.append(buf.data(), *n);
  }
  co_await handler->handle(std::move(session), std::move(req), std::move(body), std::move(responder));
}

asio::awaitable<std::pair<uint16_t, Headers>> read_response_head(transport::RecvHalf& recv) {
  auto head = co_await framing::read_frame(recv, framing::kCallHeadLimit);
  if (!head) throw error::protocol("stream ended without a response");
  auto s = head->find("s");
  if (s == head->end() || !s->is_number_unsigned() || s->get<uint64_t>() < 100 || s->get<uint64_t>() > 999)
    throw error::protocol("response without s");
  auto h = head->find("h");
  co_return std::pair<uint16_t, Headers>{uint16_t(s->get<uint64_t>()), headers_from(h == head->end() ? nullptr : &*h)};
}

asio::awaitable<RpcResponse> request(session::Session session, RpcRequest req, std::string body) {
  if (session.is_server()) throw error::invalid("only the client sends requests");
  transport::Stream s = co_await session.conn()->open_bi();
  kelo::Json head = req.to_json();
  head.erase("duplex");
  co_await framing::write_frame(*s.send, head, framing::kCallHeadLimit);
  // A server that refuses the body (413) answers at once and then stops the upload: the
  // answer is what counts, not the rest of the body it never took. A stream that fails
  // without one fails the read of the head below.
  bool sent = true;
  try {
    if (!body.empty()) co_await s.send->write_all(body);
  } catch (const LinkError& e) {
    if (e.kind() != error::ErrorKind::Closed) throw;
    sent = false;
  }
  if (sent) {
    try {
      co_await s.send->finish();
    } catch (const std::exception&) {
    }
  }
  auto [status, headers] = co_await read_response_head(*s.recv);
  s.send.reset();
  co_return RpcResponse{status, std::move(headers), RpcBody(std::move(s.recv))};
}

}  // namespace kk_link::rpc
