#include "platform/virtual/VirtualPasteboard.h"

#include <cstdio>

namespace kelo::platform {

int64_t VirtualPasteboard::changeCount() {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

void VirtualPasteboard::answerOrThrow() const {
  if (silent_) throw PasteboardUnanswered("the program that holds the clipboard did not hand it over");
}

std::vector<PasteboardItem> VirtualPasteboard::items() {
  std::lock_guard lock(mutex_);
  answerOrThrow();
  return items_;
}

std::optional<std::string> VirtualPasteboard::string() {
  std::lock_guard lock(mutex_);
  answerOrThrow();
  for (const auto& item : items_) {
    if (const auto* text = item.find(PasteboardType::string)) return *text;
  }
  return std::nullopt;
}

std::optional<BGRAPicture> VirtualPasteboard::image() {
  std::lock_guard lock(mutex_);
  answerOrThrow();
  for (const auto& item : items_) {
    for (const auto& [type, bytes] : item.data) {
      if (type == PasteboardType::tiff || type == PasteboardType::jpeg || type == PasteboardType::gif ||
          type == PasteboardType::webp || type == PasteboardType::heic) {
        if (auto picture = solidPicture(bytes)) return picture;
      }
    }
  }
  return std::nullopt;
}

int64_t VirtualPasteboard::writeText(const std::string& text) {
  PasteboardItem item;
  item.put(PasteboardType::string, text);
  return writeItems({item});
}

int64_t VirtualPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mutex_);
  items_ = items;
  return ++changeCount_;
}

void VirtualPasteboard::setItems(std::vector<PasteboardItem> items) { writeItems(items); }

void VirtualPasteboard::setSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

std::optional<BGRAPicture> VirtualPasteboard::solidPicture(const std::string& description) {
  int width = 0;
  int height = 0;
  unsigned rgb = 0;
  char end = 0;
  if (std::sscanf(description.c_str(), "%dx%d #%6x%c", &width, &height, &rgb, &end) != 3) return std::nullopt;
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
  auto picture = BGRAPicture::make(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = picture.row(y);
    for (int x = 0; x < width; ++x) {
      row[x * 4] = static_cast<uint8_t>(rgb);
      row[x * 4 + 1] = static_cast<uint8_t>(rgb >> 8);
      row[x * 4 + 2] = static_cast<uint8_t>(rgb >> 16);
      row[x * 4 + 3] = 255;
    }
  }
  return picture;
}

}  // namespace kelo::platform
