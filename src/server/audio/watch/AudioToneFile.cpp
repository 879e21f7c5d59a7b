#include "server/audio/watch/AudioToneFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kelo {

namespace {

void putBE(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::vector<float> AudioToneFile::samples() {
  std::vector<float> out(frames);
  for (int n = 0; n < frames; ++n) {
    out[static_cast<size_t>(n)] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * n / 48000.0)) * level;
  }
  return out;
}

std::string AudioToneFile::caf(const std::vector<float>& samples) {
  std::string out = "caff";
  putBE(out, 1, 2);  // version
  putBE(out, 0, 2);  // flags
  out += "desc";
  putBE(out, 32, 8);
  putBE(out, std::bit_cast<uint64_t>(48000.0), 8);
  out += "lpcm";
  putBE(out, 1 | 2, 4);  // float, little-endian samples
  putBE(out, 4, 4);      // bytes per packet
  putBE(out, 1, 4);      // frames per packet
  putBE(out, 1, 4);      // channels
  putBE(out, 32, 4);     // bits per channel
  out += "data";
  putBE(out, 4 + samples.size() * 4, 8);
  putBE(out, 0, 4);  // edit count
  for (float sample : samples) {
    auto bits = std::bit_cast<uint32_t>(sample);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return out;
}

bool AudioToneFile::write(const std::string& path) {
  std::string bytes = caf(samples());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace kelo
