#pragma once

// Punch packets: what two endpoints send each other to open their NATs and learn which paths
// answer. They share the QUIC sockets (and relay frames) with QUIC packets; the socket's
// dispatch tells them apart by `kMagic` once no connection id matched.
//
// Layout: magic (8) ‖ type (1) ‖ sender id (32) ‖ transaction id (12) ‖ body ‖ signature (64).
// The signature is Ed25519 by the sender's link key over "kelo-punch-v1:" ‖ everything before
// it, so a forged packet costs the receiver one verification and nothing else.
//
//   ping        body: the address the ping was sent to (an address record)
//   pong        body: the address the ping came from, as the answering side saw it
//   candidates  body: count (1 byte, at most `kMaxCandidates`) ‖ count address records
//
// An address record is family (1 byte: 4 or 6) ‖ 16 address bytes (IPv4 in the first four,
// the rest zero) ‖ port (2 bytes, big endian). A ping and its pong have the same size, so an
// answer never amplifies what a forger sent.

#include <asio/ip/udp.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kk_link::punch {

constexpr std::string_view kMagic = "\x7fkpunch1";
constexpr std::string_view kSignLabel = "kelo-punch-v1:";
constexpr size_t kIdSize = 32;
constexpr size_t kTxSize = 12;
constexpr size_t kSigSize = 64;
constexpr size_t kAddrSize = 19;
constexpr size_t kMaxCandidates = 16;
constexpr size_t kHeaderSize = 8 + 1 + kIdSize + kTxSize;
constexpr size_t kPingSize = kHeaderSize + kAddrSize + kSigSize;

enum class PunchType : uint8_t { ping = 1, pong = 2, candidates = 3 };

const char* name(PunchType type);

using TxId = std::array<uint8_t, kTxSize>;

struct PunchPacket {
  PunchType type = PunchType::ping;
  std::string sender;  // 32-byte link public key
  TxId tx{};
  // ping: destination; pong: observed source; candidates: the sender's addresses.
  std::vector<asio::ip::udp::endpoint> addrs;
  friend bool operator==(const PunchPacket&, const PunchPacket&) = default;
};

// Whether `data` starts with the punch magic (the dispatch's cheap test).
bool looks_like(std::string_view data);

// Signs with the 32-byte link key seed (whose public key must be `p.sender`). Throws
// `InvalidArgument` for a packet its type cannot hold (a ping or pong without exactly one
// address, too many candidates, a sender that is not 32 bytes).
std::string encode(const PunchPacket& p, std::string_view secretKey);

// Everything the signature covers after the label: the packet without its signature.
// Throws as `encode` does.
std::string unsigned_bytes(const PunchPacket& p);

// Reads and verifies one packet; throws `Protocol` "punch packet: …" for anything else.
PunchPacket decode(std::string_view data);

// A fresh random transaction id.
TxId new_tx();

}  // namespace kk_link::punch
