#include "link/core/rtc/Stun.h"

#include <openssl/hmac.h>

#include <cstring>

namespace kk_link::rtc {

namespace {

constexpr size_t kHeader = 20;
constexpr uint32_t kFingerprintXor = 0x5354554e;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
void put32(Bytes& b, uint32_t v) { put16(b, uint16_t(v >> 16)); put16(b, uint16_t(v)); }
void set16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

// The message type interleaves the class bits C1 C0 with the method (RFC 8489 section 5).
uint16_t type_bits(uint16_t method, StunClass cls) {
  unsigned c = unsigned(cls);
  return uint16_t((method & 0x0F) | (method & 0x70) << 1 | (method & 0xF80) << 2 | (c & 1) << 4 | (c & 2) << 7);
}

std::array<uint8_t, 20> hmac_sha1(std::string_view key, ByteView data) {
  std::array<uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

void append_attribute(Bytes& out, uint16_t type, ByteView value) {
  put16(out, type);
  put16(out, uint16_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4) out.push_back(0);
}

}  // namespace

const StunAttribute* StunMessage::find(uint16_t type) const {
  for (auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

void StunMessage::add(uint16_t type, Bytes value) { attributes.push_back({type, std::move(value)}); }
void StunMessage::add(uint16_t type, std::string_view text) {
  attributes.push_back({type, Bytes(text.begin(), text.end())});
}
void StunMessage::add_u32(uint16_t type, uint32_t value) {
  Bytes b;
  put32(b, value);
  add(type, std::move(b));
}
void StunMessage::add_u64(uint16_t type, uint64_t value) {
  Bytes b;
  put32(b, uint32_t(value >> 32));
  put32(b, uint32_t(value));
  add(type, std::move(b));
}

std::optional<uint32_t> StunMessage::u32(uint16_t type) const {
  auto a = find(type);
  if (!a || a->value.size() != 4) return std::nullopt;
  return be32(a->value.data());
}

std::optional<uint64_t> StunMessage::u64(uint16_t type) const {
  auto a = find(type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return uint64_t(be32(a->value.data())) << 32 | be32(a->value.data() + 4);
}

std::optional<std::string> StunMessage::text(uint16_t type) const {
  auto a = find(type);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

std::optional<SocketAddr> StunMessage::mapped() const {
  if (auto a = find(stun_attr::xor_mapped_address)) return Stun::read_address(a->value, &transaction);
  if (auto a = find(stun_attr::mapped_address)) return Stun::read_address(a->value, nullptr);
  return std::nullopt;
}

std::optional<int> StunMessage::error_code() const {
  auto a = find(stun_attr::error_code);
  if (!a || a->value.size() < 4) return std::nullopt;
  return int(a->value[2] & 7) * 100 + a->value[3];
}

namespace Stun {

uint32_t crc32(ByteView data) {
  // The ISO-HDLC CRC-32 of FINGERPRINT, bit by bit: STUN messages are short.
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

bool looks_like(ByteView d) {
  return d.size() >= kHeader && d[0] < 4 && be32(d.data() + 4) == kStunCookie;
}

StunMessage parse(ByteView d) {
  if (d.size() < kHeader) throw RtcError("STUN: shorter than its header");
  if (d[0] & 0xC0) throw RtcError("STUN: not a STUN message");
  if (be32(d.data() + 4) != kStunCookie) throw RtcError("STUN: no magic cookie");
  size_t length = be16(d.data() + 2);
  if (length % 4) throw RtcError("STUN: length not a multiple of 4");
  if (kHeader + length != d.size()) throw RtcError("STUN: length does not match the datagram");
  StunMessage m;
  uint16_t type = be16(d.data());
  m.method = uint16_t((type & 0x0F) | (type >> 1 & 0x70) | (type >> 2 & 0xF80));
  m.cls = StunClass((type >> 4 & 1) | (type >> 7 & 2));
  std::memcpy(m.transaction.data(), d.data() + 8, 12);
  size_t at = kHeader;
  while (at < d.size()) {
    if (d.size() - at < 4) throw RtcError("STUN: truncated attribute");
    uint16_t atype = be16(d.data() + at);
    size_t alen = be16(d.data() + at + 2);
    size_t padded = (alen + 3) & ~size_t(3);
    if (d.size() - at - 4 < padded) throw RtcError("STUN: attribute runs past the message");
    ByteView value = d.subspan(at + 4, alen);
    if (m.has_fingerprint) throw RtcError("STUN: attribute after FINGERPRINT");
    if (atype == stun_attr::fingerprint) {
      if (alen != 4) throw RtcError("STUN: bad FINGERPRINT");
      uint32_t want = crc32(d.first(at)) ^ kFingerprintXor;
      if (be32(value.data()) != want) throw RtcError("STUN: FINGERPRINT does not match");
      m.has_fingerprint = true;
    } else if (atype == stun_attr::message_integrity) {
      if (m.integrity_offset) throw RtcError("STUN: two MESSAGE-INTEGRITY attributes");
      if (alen != 20) throw RtcError("STUN: bad MESSAGE-INTEGRITY");
      m.integrity_offset = at;
    } else if (!m.integrity_offset) {
      m.attributes.push_back({atype, Bytes(value.begin(), value.end())});
    }
    at += 4 + padded;
  }
  return m;
}

Bytes encode(const StunMessage& m, std::optional<std::string_view> key, bool fingerprint) {
  Bytes out;
  out.reserve(128);
  put16(out, type_bits(m.method, m.cls));
  put16(out, 0);
  put32(out, kStunCookie);
  out.insert(out.end(), m.transaction.begin(), m.transaction.end());
  for (auto& a : m.attributes) append_attribute(out, a.type, a.value);
  if (key) {
    // The length covers MESSAGE-INTEGRITY itself but not what follows it.
    set16(out.data() + 2, uint16_t(out.size() - kHeader + 24));
    auto mac = hmac_sha1(*key, out);
    append_attribute(out, stun_attr::message_integrity, mac);
  }
  if (fingerprint) {
    set16(out.data() + 2, uint16_t(out.size() - kHeader + 8));
    Bytes v;
    put32(v, crc32(out) ^ kFingerprintXor);
    append_attribute(out, stun_attr::fingerprint, v);
  }
  set16(out.data() + 2, uint16_t(out.size() - kHeader));
  return out;
}

bool check_integrity(ByteView d, const StunMessage& m, std::string_view key) {
  size_t at = m.integrity_offset;
  if (!at || at + 24 > d.size()) return false;
  Bytes head(d.begin(), d.begin() + at);
  set16(head.data() + 2, uint16_t(at - kHeader + 24));
  auto mac = hmac_sha1(key, head);
  return CRYPTO_memcmp(mac.data(), d.data() + at + 4, 20) == 0;
}

Bytes address_value(const SocketAddr& addr, const TransactionId* x) {
  Bytes v{0, uint8_t(addr.address().is_v4() ? 1 : 2)};
  uint8_t key[16];
  key[0] = 0x21, key[1] = 0x12, key[2] = 0xA4, key[3] = 0x42;
  if (x) std::memcpy(key + 4, x->data(), 12);
  uint16_t port = addr.port();
  if (x) port ^= 0x2112;
  put16(v, port);
  if (addr.address().is_v4()) {
    auto b = addr.address().to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(b[i] ^ (x ? key[i] : 0)));
  } else {
    auto b = addr.address().to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) v.push_back(uint8_t(b[i] ^ (x ? key[i] : 0)));
  }
  return v;
}

std::optional<SocketAddr> read_address(ByteView v, const TransactionId* x) {
  if (v.size() < 8) return std::nullopt;
  uint8_t key[16];
  key[0] = 0x21, key[1] = 0x12, key[2] = 0xA4, key[3] = 0x42;
  if (x) std::memcpy(key + 4, x->data(), 12);
  uint16_t port = be16(v.data() + 2);
  if (x) port ^= 0x2112;
  if (v[1] == 1) {
    asio::ip::address_v4::bytes_type b;
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(v[4 + i] ^ (x ? key[i] : 0));
    return SocketAddr(asio::ip::address_v4(b), port);
  }
  if (v[1] == 2 && v.size() >= 20) {
    asio::ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; ++i) b[i] = uint8_t(v[4 + i] ^ (x ? key[i] : 0));
    return SocketAddr(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace Stun

}  // namespace kk_link::rtc
