#pragma once

// The relay protocol: how an endpoint reaches peers through a relay server when no direct
// path is open.
//
// Transport: TLS 1.3 over TCP to the relay URL's host and port, ALPN "kelo-relay/1",
// certificates checked against the system trust (tools and tests may name a CA file).
// http:// URLs speak the same frames over plain TCP and are allowed to loopback hosts only.
//
// Frames, both directions: type (1 byte), payload length (4 bytes, big endian), payload.
// A length past `kMaxPayload` or an unknown type is a protocol fault: the receiver closes
// the connection, and only that one.
//
//   challenge  relay → client  version (1 byte, 1) ‖ nonce (32 bytes)
//   hello      client → relay  endpoint id (32) ‖ signature (64) ‖ token (rest, may be empty)
//   welcome    relay → client  empty
//   refused    relay → client  reason (UTF-8), then the relay closes
//   send       client → relay  destination id (32) ‖ one whole QUIC or punch packet
//   recv       relay → client  source id (32) ‖ one whole QUIC or punch packet
//   peer-gone  relay → client  id (32): that peer is not (or no longer) connected
//   keep-alive both            empty
//
// The relay speaks first with a fresh challenge. The signature is Ed25519 by the link key
// over `auth_message`: "kelo-relay-v1:" ‖ nonce ‖ the 32-byte TLS exporter of the connection
// (label "EXPORTER-kelo-relay", no context; 32 zero bytes on plain TCP), so a proof is worth
// nothing on another connection. The relay sends its challenge with its TLS Finished, and the
// client its hello with its own; a client need not wait for the welcome to send, as the relay
// reads what follows the hello only once it has checked it and welcomed the client (the
// client's first packets so go a round trip sooner). A bad proof, a wrong token or any frame
// before hello ends in refused, then. Tokens travel only inside TLS (or over loopback) and are
// never logged by either side.
//
// A relay queues at most `kQueueLimit` frames per client. When a client reads too slowly
// its senders are held back a moment (their own connections then push back on them); one
// that stays slow loses its oldest queued packet (QUIC recovers it), never the connection. A newer
// connection of the same id replaces the older one, which is refused "replaced". Clients
// send keep-alive every `kKeepAliveSeconds`; a relay closes a client silent for
// `kIdleSeconds`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kk_link::relay {

constexpr std::string_view kAlpn = "kelo-relay/1";
constexpr std::string_view kAuthLabel = "kelo-relay-v1:";
constexpr std::string_view kExporterLabel = "EXPORTER-kelo-relay";
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 5;
constexpr size_t kIdSize = 32;
constexpr size_t kSigSize = 64;
constexpr size_t kNonceSize = 32;
constexpr size_t kExporterSize = 32;
constexpr size_t kMaxPacket = 65535;
constexpr size_t kMaxPayload = kIdSize + kMaxPacket;
constexpr size_t kMaxToken = 4096;
constexpr size_t kQueueLimit = 512;
constexpr int kKeepAliveSeconds = 15;
constexpr int kIdleSeconds = 60;

enum class FrameType : uint8_t {
  challenge = 1,
  hello = 2,
  welcome = 3,
  refused = 4,
  send = 5,
  recv = 6,
  peerGone = 7,
  keepAlive = 8,
};

const char* name(FrameType type);

struct Frame {
  FrameType type = FrameType::keepAlive;
  std::string peer;     // challenge: nonce; hello, send, recv, peer-gone: the id
  std::string sig;      // hello
  std::string payload;  // hello: token; send, recv: packet; refused: reason
  uint8_t version = kVersion;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Throw `InvalidArgument` when a field has the wrong size for its type.
std::string encode(const Frame& f);
Frame challenge(std::string_view nonce);
Frame hello(std::string_view id, std::string_view sig, std::string_view token);
Frame refused(std::string_view reason);
Frame send(std::string_view dst, std::string_view packet);
// `encode(send(dst, packet))` in one allocation, for the packet path.
std::string encode_send(std::string_view dst, std::string_view packet);
Frame recv(std::string_view src, std::string_view packet);
Frame peer_gone(std::string_view id);
Frame welcome();
Frame keep_alive();

// Reads frames out of a byte stream, whatever its chunking.
class FrameReader {
 public:
  void feed(std::string_view bytes) {
    compact();
    buffer_.append(bytes);
  }

  // The next whole frame, nullopt until one has arrived; throws `Protocol` ("relay frame: …")
  // for a fault, after which the stream is unusable.
  std::optional<Frame> next();
  // The same check without the copies: the next whole frame's type and its encoded bytes
  // (header included), valid until the reader is next fed: the frames of one feed can be
  // taken one after another and used together.
  std::optional<std::pair<FrameType, std::string_view>> next_encoded();
  size_t buffered() const { return buffer_.size() - offset_; }

 private:
  void compact() {
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    } else if (offset_ > 65536) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
  }

  std::string buffer_;
  size_t offset_ = 0;
};

// Throws `Protocol` "relay frame: …" for a payload its type cannot hold.
Frame decode(FrameType type, std::string_view payload);

std::string auth_message(std::string_view nonce, std::string_view exporter);
// The 64-byte signature of `auth_message` by the 32-byte link key seed.
std::string sign_auth(std::string_view secretKey, std::string_view nonce, std::string_view exporter);
bool verify_auth(std::string_view id, std::string_view sig, std::string_view nonce, std::string_view exporter);

// An id as logs show it: the first 8 hex digits.
std::string short_id(std::string_view id);

}  // namespace kk_link::relay
