#include "link/core/punch/PunchPacket.h"

#include <gnutls/crypto.h>

#include "base/Crypto.h"
#include "link/core/LinkError.h"

namespace kk_link::punch {

using error::ErrorKind;
using error::LinkError;

namespace {

[[noreturn]] void fault(const std::string& why) { throw LinkError(ErrorKind::Protocol, "punch packet: " + why); }

void put_addr(std::string& out, const asio::ip::udp::endpoint& ep) {
  std::array<uint8_t, 16> ip{};
  auto a = ep.address();
  if (a.is_v4()) {
    out.push_back(4);
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), ip.begin());
  } else {
    out.push_back(6);
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), ip.begin());
  }
  out.append(reinterpret_cast<const char*>(ip.data()), ip.size());
  out.push_back(char(ep.port() >> 8));
  out.push_back(char(ep.port() & 0xFF));
}

asio::ip::udp::endpoint get_addr(std::string_view in) {
  auto byte = [&](size_t i) { return uint8_t(in[i]); };
  uint16_t port = uint16_t(byte(17) << 8 | byte(18));
  if (byte(0) == 4) {
    for (size_t i = 5; i < 17; ++i)
      if (byte(i) != 0) fault("IPv4 address with stray bytes");
    asio::ip::address_v4::bytes_type b{byte(1), byte(2), byte(3), byte(4)};
    return {asio::ip::address_v4(b), port};
  }
  if (byte(0) == 6) {
    asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = byte(1 + i);
    return {asio::ip::address_v6(b), port};
  }
  fault("unknown address family " + std::to_string(byte(0)));
}

std::string signed_message(std::string_view body) {
  std::string m(kSignLabel);
  m.append(body);
  return m;
}

}  // namespace

const char* name(PunchType type) {
  switch (type) {
    case PunchType::ping: return "ping";
    case PunchType::pong: return "pong";
    case PunchType::candidates: return "candidates";
  }
  return "?";
}

bool looks_like(std::string_view data) { return data.starts_with(kMagic); }

std::string unsigned_bytes(const PunchPacket& p) {
  if (p.sender.size() != kIdSize) throw error::invalid("punch packet: sender is not 32 bytes");
  bool single = p.type == PunchType::ping || p.type == PunchType::pong;
  if (single && p.addrs.size() != 1) throw error::invalid("punch packet: a ping or pong carries one address");
  if (!single && p.addrs.size() > kMaxCandidates)
    throw error::invalid("punch packet: more than " + std::to_string(kMaxCandidates) + " candidates");
  std::string out(kMagic);
  out.push_back(char(p.type));
  out.append(p.sender);
  out.append(reinterpret_cast<const char*>(p.tx.data()), p.tx.size());
  if (!single) out.push_back(char(p.addrs.size()));
  for (auto& a : p.addrs) put_addr(out, a);
  return out;
}

std::string encode(const PunchPacket& p, std::string_view secretKey) {
  std::string out = unsigned_bytes(p);
  out.append(kelo::crypto::ed25519Sign(secretKey, p.sender, signed_message(out)));
  return out;
}

PunchPacket decode(std::string_view data) {
  if (!looks_like(data)) fault("no punch magic");
  if (data.size() < kHeaderSize + kSigSize) fault("too short (" + std::to_string(data.size()) + " bytes)");
  PunchPacket p;
  uint8_t type = uint8_t(data[kMagic.size()]);
  if (type < 1 || type > 3) fault("unknown type " + std::to_string(type));
  p.type = PunchType(type);
  p.sender = std::string(data.substr(kMagic.size() + 1, kIdSize));
  std::copy_n(data.begin() + kMagic.size() + 1 + kIdSize, kTxSize, p.tx.begin());
  std::string_view body = data.substr(kHeaderSize, data.size() - kHeaderSize - kSigSize);
  if (p.type == PunchType::candidates) {
    if (body.empty()) fault("candidates without a count");
    size_t n = uint8_t(body[0]);
    if (n > kMaxCandidates) fault(std::to_string(n) + " candidates");
    if (body.size() != 1 + n * kAddrSize) fault("candidates body of " + std::to_string(body.size()) + " bytes");
    for (size_t i = 0; i < n; ++i) p.addrs.push_back(get_addr(body.substr(1 + i * kAddrSize, kAddrSize)));
  } else {
    if (body.size() != kAddrSize) fault(std::string(name(p.type)) + " body of " + std::to_string(body.size()) + " bytes");
    p.addrs.push_back(get_addr(body));
  }
  std::string_view sig = data.substr(data.size() - kSigSize);
  if (!kelo::crypto::ed25519Verify(p.sender, signed_message(data.substr(0, data.size() - kSigSize)), sig))
    fault("bad signature");
  return p;
}

TxId new_tx() {
  TxId t;
  gnutls_rnd(GNUTLS_RND_NONCE, t.data(), t.size());
  return t;
}

}  // namespace kk_link::punch
