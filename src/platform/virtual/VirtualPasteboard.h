#pragma once

#include "platform/Pasteboard.h"

#include <mutex>

namespace kelo::platform {

// The virtual desktop's clipboard: items set by the scene or by a test (as a local copy would)
// and by the service's writes. Every change raises the change count by one.
//
// Images: bytes under "public.png" are taken as they are; any other image type ("public.tiff",
// "public.jpeg", ...) holds "<width>x<height> #rrggbb", a picture of one colour, since the
// virtual desktop decodes no image formats.
class VirtualPasteboard final : public Pasteboard {
 public:
  int64_t changeCount() override;
  std::vector<PasteboardItem> items() override;
  std::optional<std::string> string() override;
  std::optional<BGRAPicture> image() override;
  int64_t writeText(const std::string& text) override;
  int64_t writeItems(const std::vector<PasteboardItem>& items) override;

  // A local copy of these items.
  void setItems(std::vector<PasteboardItem> items);
  // While silent the content's owner does not answer: the readings throw PasteboardUnanswered.
  void setSilent(bool silent);

  // The one-colour picture that `description` ("<width>x<height> #rrggbb") describes.
  static std::optional<BGRAPicture> solidPicture(const std::string& description);

 private:
  std::mutex mutex_;
  int64_t changeCount_ = 0;
  std::vector<PasteboardItem> items_;
  bool silent_ = false;
  void answerOrThrow() const;
};

}  // namespace kelo::platform
