// Feeds arbitrary bytes, split at an arbitrary point, to the app's reading of the service's
// event feed: what stays is the unfinished last line and nothing before it, reading in two
// pieces leaves what reading at once leaves, and news means a line that is neither empty nor
// the ping.
#include "app/status/ServiceEvents.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % (size);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole(bytes);
  const bool news = kelo::ServiceEvents::takeLines(whole);
  const size_t last = bytes.rfind('\n');
  const std::string_view rest = last == std::string_view::npos ? bytes : bytes.substr(last + 1);
  if (whole != rest) std::abort();

  bool expected = false;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line != R"({"type":"ping"})") expected = true;
  }
  if (news != expected) std::abort();

  const size_t cut = std::min(split, bytes.size());
  std::string pieces(bytes.substr(0, cut));
  bool news2 = kelo::ServiceEvents::takeLines(pieces);
  pieces.append(bytes.substr(cut));
  news2 = kelo::ServiceEvents::takeLines(pieces) || news2;
  if (pieces != whole || news2 != news) std::abort();
  return 0;
}
