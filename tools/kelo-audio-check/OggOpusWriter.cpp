#include "OggOpusWriter.h"

#include <array>
#include <cstdint>

namespace kelo::audiocheck {

namespace {

uint32_t oggCrc(const std::string& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (unsigned char c : data) crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xFF];
  return crc;
}

void putLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One page holding one whole packet.
std::string page(const std::string& packet, uint64_t granule, uint32_t sequence, uint8_t flags) {
  std::string out = "OggS";
  out += '\0';
  out += static_cast<char>(flags);
  putLE(out, granule, 8);
  putLE(out, 0x4B454C4F, 4);  // stream serial number
  putLE(out, sequence, 4);
  putLE(out, 0, 4);  // checksum, filled below
  std::string lacing;
  size_t left = packet.size();
  while (left >= 255) {
    lacing += static_cast<char>(255);
    left -= 255;
  }
  lacing += static_cast<char>(left);
  out += static_cast<char>(lacing.size());
  out += lacing;
  out += packet;
  uint32_t crc = oggCrc(out);
  for (int i = 0; i < 4; ++i) out[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

std::string oggOpus(const std::string& opusHead, const std::vector<std::string>& packets) {
  std::string tags = "OpusTags";
  std::string vendor = "kelo-audio-check";
  putLE(tags, vendor.size(), 4);
  tags += vendor;
  putLE(tags, 0, 4);
  std::string out = page(opusHead, 0, 0, 0x02);
  out += page(tags, 0, 1, 0);
  uint64_t granule = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    granule += 960;
    out += page(packets[i], granule, static_cast<uint32_t>(i + 2), i + 1 == packets.size() ? 0x04 : 0);
  }
  return out;
}

}  // namespace kelo::audiocheck
