#include "link/core/quic/Linger.h"

#include <charconv>
#include <cstdio>

namespace kk_link::transport::quic {

std::optional<unsigned> runnable_tasks(std::string_view loadavg) {
  // The fourth field, "running/total".
  size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = loadavg.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    at = loadavg.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
  }
  unsigned running = 0;
  auto [end, ec] = std::from_chars(loadavg.data() + at, loadavg.data() + loadavg.size(), running);
  if (ec != std::errc() || end == loadavg.data() + loadavg.size() || *end != '/') return std::nullopt;
  return running;
}

std::optional<unsigned> runnable_tasks_now() {
  char line[128];
  FILE* f = std::fopen("/proc/loadavg", "re");
  if (!f) return std::nullopt;
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  return runnable_tasks(std::string_view(line, n));
}

Linger::Linger(unsigned cpus, std::function<std::optional<unsigned>()> sample)
    : cpus_(cpus ? cpus : 1), sample_(std::move(sample)) {}

Linger::Clock::duration Linger::spin(Clock::time_point now) {
  if (now < next_) return spin_;
  next_ = now + kResample;
  std::optional<unsigned> running = sample_();
  spin_ = !running || *running < cpus_ ? Clock::duration(kSpin) : Clock::duration(kBusySpin);
  return spin_;
}

}  // namespace kk_link::transport::quic
