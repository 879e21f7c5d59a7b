#include "server/video/encode/VideoEncoder.h"

#include <algorithm>

namespace kelo {

namespace {

constexpr std::string_view startCode("\x00\x00\x00\x01", 4);

}  // namespace

std::optional<std::string> VideoEncoder::annexB(std::string_view input, int nalLengthSize,
                                                const std::vector<std::string>& parameterSets) {
  if (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4) return std::nullopt;
  size_t room = input.size() + 64;
  for (const auto& set : parameterSets) room += set.size() + 4;
  std::string out;
  out.reserve(room);
  for (const auto& set : parameterSets) {
    out += startCode;
    out += set;
  }
  auto width = static_cast<size_t>(nalLengthSize);
  size_t offset = 0;
  while (offset < input.size()) {
    if (input.size() - offset < width) return std::nullopt;
    size_t length = 0;
    for (size_t i = 0; i < width; ++i) {
      length = (length << 8) | static_cast<unsigned char>(input[offset + i]);
    }
    offset += width;
    if (length == 0 || length > input.size() - offset) return std::nullopt;
    out += startCode;
    out.append(input.substr(offset, length));
    offset += length;
  }
  return out;
}

std::vector<std::string> VideoEncoder::nalUnits(std::string_view bytes) {
  std::vector<std::string> units;
  // Start and end of each start code found.
  std::vector<std::pair<size_t, size_t>> codes;
  size_t i = 0;
  while (i + 3 <= bytes.size()) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      codes.emplace_back(i, i + 3);
      i += 3;
    } else if (i + 4 <= bytes.size() && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 &&
               bytes[i + 3] == 1) {
      codes.emplace_back(i, i + 4);
      i += 4;
    } else {
      i += 1;
    }
  }
  for (size_t k = 0; k < codes.size(); ++k) {
    size_t begin = codes[k].second;
    size_t end = k + 1 < codes.size() ? codes[k + 1].first : bytes.size();
    if (end > begin) units.emplace_back(bytes.substr(begin, end - begin));
  }
  return units;
}

std::optional<std::pair<std::string, bool>> VideoEncoder::accessUnit(
    const VideoEncodedSample& sample) {
  if (!sample.data || sample.data->empty() || !sample.format) return std::nullopt;
  // A format without usable parameter sets makes every unit undecodable, key or not.
  const auto& sets = sample.format->sets;
  if (sets.empty() || std::any_of(sets.begin(), sets.end(), [](const std::string& set) { return set.empty(); })) {
    return std::nullopt;
  }
  bool isKey = !sample.notSync.value_or(false);
  static const std::vector<std::string> none;
  auto bytes = annexB(*sample.data, sample.format->nalLength, isKey ? sample.format->sets : none);
  if (!bytes) return std::nullopt;
  return std::make_pair(std::move(*bytes), isKey);
}

}  // namespace kelo
