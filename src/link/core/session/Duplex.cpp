#include "link/core/session/Duplex.h"

#include "link/core/wire/Framing.h"
#include "link/core/LinkError.h"
#include "link/core/session/Session.h"

namespace kk_link::rpc {

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else return false;
    if (i + len > s.size()) return false;
    for (int j = 1; j < len; ++j) {
      unsigned char d = s[i + j];
      if (d < (j == 1 ? lo : 0x80) || d > (j == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

std::string over(size_t len) {
  return std::to_string(len) + " bytes is over " + std::to_string(kDuplexMaxPayload);
}

}  // namespace

std::string DuplexMessage::encode() const {
  uint8_t type;
  std::string payload;
  if (auto* t = std::get_if<Text>(&value)) type = 1, payload = t->text;
  else if (auto* b = std::get_if<Binary>(&value)) type = 2, payload = b->data;
  else {
    const auto& c = std::get<Close>(value);
    type = 8;
    payload.push_back(char(c.code >> 8));
    payload.push_back(char(c.code & 0xFF));
    payload += c.reason;
  }
  if (payload.size() > kDuplexMaxPayload) throw error::invalid("message of " + over(payload.size()));
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(char(type));
  uint32_t n = uint32_t(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xFF));
  out += payload;
  return out;
}

DuplexMessage DuplexMessage::decode(uint8_t type, std::string payload) {
  switch (type) {
    case 1:
      if (!valid_utf8(payload)) throw error::protocol("duplex text is not UTF-8");
      return {Text{std::move(payload)}};
    case 2: return {Binary{std::move(payload)}};
    case 8: {
      if (payload.size() < 2) throw error::protocol("duplex close without a code");
      uint16_t code = uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
      std::string reason = payload.substr(2);
      if (!valid_utf8(reason)) throw error::protocol("duplex close reason is not UTF-8");
      return {Close{code, std::move(reason)}};
    }
    default: throw error::protocol("duplex message of type " + std::to_string(type));
  }
}

asio::awaitable<void> DuplexSender::send(const DuplexMessage& message) {
  std::string wire = message.encode();
  if (!send_) throw error::closed("duplex stream finished");
  co_await send_->write_all(wire);
}

asio::awaitable<void> DuplexSender::finish() {
  auto half = std::move(send_);
  if (!half) co_return;
  co_await half->finish();
}

asio::awaitable<std::optional<DuplexMessage>> DuplexReceiver::recv() {
  transport::RecvHalf* half = body_.half();
  if (!half) co_return std::nullopt;
  char type = 0;
  std::optional<size_t> n;
  try {
    n = co_await half->read(std::span<char>(&type, 1));
  } catch (...) {
    body_.release();
    throw;
  }
  if (!n) {
    body_.release();
    co_return std::nullopt;
  }
  if (*n == 0) throw error::protocol("empty read");
  try {
    char len[4];
    co_await half->read_exact(std::span<char>(len, 4));
    uint32_t size = (uint32_t(uint8_t(len[0])) << 24) | (uint32_t(uint8_t(len[1])) << 16) |
                    (uint32_t(uint8_t(len[2])) << 8) | uint32_t(uint8_t(len[3]));
    if (size > kDuplexMaxPayload) throw error::protocol("duplex message of " + over(size));
    std::string payload(size, '\0');
    if (size) co_await half->read_exact(std::span<char>(payload.data(), size));
    co_return DuplexMessage::decode(uint8_t(type), std::move(payload));
  } catch (...) {
    body_.cancel();
    throw;
  }
}

asio::awaitable<Duplex> RpcResponder::accept_duplex(const Headers& headers) {
  if (!recv_) throw error::invalid("not a duplex request");
  co_await head(101, headers);
  if (!send_) throw error::closed("response already finished");
  auto send = std::move(send_);
  auto recv = std::move(recv_);
  gone_->set(true);
  co_return Duplex{DuplexSender(std::move(send)), DuplexReceiver(RpcBody(std::move(recv)))};
}

asio::awaitable<DuplexResponse> request_duplex(session::Session session, RpcRequest req) {
  if (session.is_server()) throw error::invalid("only the client sends requests");
  const auto& f = session.welcome().features;
  if (std::find(f.begin(), f.end(), "duplex") == f.end()) throw error::invalid("the server takes no duplex requests");
  transport::Stream s = co_await session.conn()->open_bi();
  req.duplex = true;
  kelo::Json head = req.to_json();
  co_await framing::write_frame(*s.send, head, framing::kCallHeadLimit);
  auto [status, headers] = co_await read_response_head(*s.recv);
  DuplexResponse out;
  out.status = status;
  out.headers = std::move(headers);
  if (status != 101) {
    try {
      co_await s.send->finish();
    } catch (const std::exception&) {
    }
    out.body = RpcBody(std::move(s.recv));
    co_return out;
  }
  s.recv->limit(kDuplexReceiveLimit, true);
  out.duplex.emplace(Duplex{DuplexSender(std::move(s.send)), DuplexReceiver(RpcBody(std::move(s.recv)))});
  co_return out;
}

}  // namespace kk_link::rpc
