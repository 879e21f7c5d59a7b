#include "link/core/relay/RelayProtocol.h"

#include <nettle/eddsa.h>

#include "base/text/Encoding.h"
#include "link/core/LinkError.h"
#include "link/core/endpoint/Binding.h"

namespace kk_link::relay {

namespace {

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

error::LinkError fault(const std::string& why) { return error::protocol("relay frame: " + why); }

void need(bool ok, const char* what) {
  if (!ok) throw error::invalid(std::string("relay frame: ") + what);
}

}  // namespace

const char* name(FrameType type) {
  switch (type) {
    case FrameType::challenge: return "challenge";
    case FrameType::hello: return "hello";
    case FrameType::welcome: return "welcome";
    case FrameType::refused: return "refused";
    case FrameType::send: return "send";
    case FrameType::recv: return "recv";
    case FrameType::peerGone: return "peer-gone";
    case FrameType::keepAlive: return "keep-alive";
  }
  return "unknown";
}

std::string encode(const Frame& f) {
  std::string body;
  switch (f.type) {
    case FrameType::challenge:
      need(f.peer.size() == kNonceSize, "nonce is not 32 bytes");
      body = char(f.version) + f.peer;
      break;
    case FrameType::hello:
      need(f.peer.size() == kIdSize, "id is not 32 bytes");
      need(f.sig.size() == kSigSize, "signature is not 64 bytes");
      need(f.payload.size() <= kMaxToken, "token too long");
      body = f.peer + f.sig + f.payload;
      break;
    case FrameType::send:
    case FrameType::recv:
      need(f.peer.size() == kIdSize, "id is not 32 bytes");
      need(!f.payload.empty() && f.payload.size() <= kMaxPacket, "packet size out of range");
      body = f.peer + f.payload;
      break;
    case FrameType::peerGone:
      need(f.peer.size() == kIdSize, "id is not 32 bytes");
      body = f.peer;
      break;
    case FrameType::refused:
      need(f.payload.size() <= kMaxToken, "reason too long");
      body = f.payload;
      break;
    case FrameType::welcome:
    case FrameType::keepAlive:
      break;
    default:
      need(false, "unknown type");
  }
  std::string out;
  out.reserve(kHeaderSize + body.size());
  out += char(f.type);
  uint32_t n = uint32_t(body.size());
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += body;
  return out;
}

Frame challenge(std::string_view nonce) { return Frame{FrameType::challenge, std::string(nonce), {}, {}}; }
Frame hello(std::string_view id, std::string_view sig, std::string_view token) {
  return Frame{FrameType::hello, std::string(id), std::string(sig), std::string(token)};
}
Frame refused(std::string_view reason) { return Frame{FrameType::refused, {}, {}, std::string(reason)}; }
Frame send(std::string_view dst, std::string_view packet) {
  return Frame{FrameType::send, std::string(dst), {}, std::string(packet)};
}
std::string encode_send(std::string_view dst, std::string_view packet) {
  need(dst.size() == kIdSize, "id is not 32 bytes");
  need(!packet.empty() && packet.size() <= kMaxPacket, "packet size out of range");
  uint32_t n = uint32_t(kIdSize + packet.size());
  std::string out;
  out.reserve(kHeaderSize + n);
  out += char(FrameType::send);
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += dst;
  out += packet;
  return out;
}

Frame recv(std::string_view src, std::string_view packet) {
  return Frame{FrameType::recv, std::string(src), {}, std::string(packet)};
}
Frame peer_gone(std::string_view id) { return Frame{FrameType::peerGone, std::string(id), {}, {}}; }
Frame welcome() { return Frame{FrameType::welcome, {}, {}, {}}; }
Frame keep_alive() { return Frame{FrameType::keepAlive, {}, {}, {}}; }

Frame decode(FrameType type, std::string_view p) {
  Frame f;
  f.type = type;
  switch (type) {
    case FrameType::challenge:
      if (p.size() != 1 + kNonceSize) throw fault("challenge is not 33 bytes");
      if (uint8_t(p[0]) != kVersion) throw fault("unsupported version " + std::to_string(uint8_t(p[0])));
      f.version = uint8_t(p[0]);
      f.peer = std::string(p.substr(1));
      return f;
    case FrameType::hello:
      if (p.size() < kIdSize + kSigSize) throw fault("hello too short");
      if (p.size() > kIdSize + kSigSize + kMaxToken) throw fault("token too long");
      f.peer = std::string(p.substr(0, kIdSize));
      f.sig = std::string(p.substr(kIdSize, kSigSize));
      f.payload = std::string(p.substr(kIdSize + kSigSize));
      return f;
    case FrameType::send:
    case FrameType::recv:
      if (p.size() <= kIdSize) throw fault(std::string(name(type)) + " without a packet");
      f.peer = std::string(p.substr(0, kIdSize));
      f.payload = std::string(p.substr(kIdSize));
      return f;
    case FrameType::peerGone:
      if (p.size() != kIdSize) throw fault("peer-gone is not 32 bytes");
      f.peer = std::string(p);
      return f;
    case FrameType::refused:
      if (p.size() > kMaxToken) throw fault("reason too long");
      f.payload = std::string(p);
      return f;
    case FrameType::welcome:
    case FrameType::keepAlive:
      if (!p.empty()) throw fault(std::string(name(type)) + " with a payload");
      return f;
  }
  throw fault("unknown type " + std::to_string(uint8_t(type)));
}

std::optional<std::pair<FrameType, std::string_view>> FrameReader::next_encoded() {
  std::string_view rest(buffer_.data() + offset_, buffer_.size() - offset_);
  if (rest.size() < kHeaderSize) return std::nullopt;
  uint8_t type = uint8_t(rest[0]);
  if (type < uint8_t(FrameType::challenge) || type > uint8_t(FrameType::keepAlive))
    throw fault("unknown type " + std::to_string(type));
  size_t n = (size_t(uint8_t(rest[1])) << 24) | (size_t(uint8_t(rest[2])) << 16) | (size_t(uint8_t(rest[3])) << 8) |
             size_t(uint8_t(rest[4]));
  // Checked before waiting for the body, so a huge length costs no memory.
  if (n > kMaxPayload) throw fault("length " + std::to_string(n) + " over " + std::to_string(kMaxPayload));
  if (rest.size() < kHeaderSize + n) return std::nullopt;
  auto t = FrameType(type);
  std::string_view body = rest.substr(kHeaderSize, n);
  // Packets, the bulk of the stream, need only their length checked; the rest is decoded.
  if (t == FrameType::send || t == FrameType::recv) {
    if (body.size() <= kIdSize) throw fault(std::string(name(t)) + " without a packet");
  } else {
    decode(t, body);
  }
  offset_ += kHeaderSize + n;
  return std::make_pair(t, rest.substr(0, kHeaderSize + n));
}

std::optional<Frame> FrameReader::next() {
  auto f = next_encoded();
  if (!f) return std::nullopt;
  return decode(f->first, f->second.substr(kHeaderSize));
}

std::string auth_message(std::string_view nonce, std::string_view exporter) {
  return std::string(kAuthLabel) + std::string(nonce) + std::string(exporter);
}

std::string sign_auth(std::string_view secretKey, std::string_view nonce, std::string_view exporter) {
  if (secretKey.size() != 32) throw error::invalid("link key is not 32 bytes");
  std::string pub = binding::link_public_key(secretKey);
  std::string msg = auth_message(nonce, exporter);
  std::string sig(kSigSize, '\0');
  ed25519_sha512_sign(bytes(pub), bytes(secretKey), msg.size(), bytes(msg), reinterpret_cast<uint8_t*>(sig.data()));
  return sig;
}

bool verify_auth(std::string_view id, std::string_view sig, std::string_view nonce, std::string_view exporter) {
  if (id.size() != kIdSize || sig.size() != kSigSize || nonce.size() != kNonceSize || exporter.size() != kExporterSize)
    return false;
  if (binding::public_key_fault(id)) return false;
  std::string msg = auth_message(nonce, exporter);
  return ed25519_sha512_verify(bytes(id), msg.size(), bytes(msg), bytes(sig)) == 1;
}

std::string short_id(std::string_view id) { return kelo::hexEncode(id.substr(0, 4)); }

}  // namespace kk_link::relay
