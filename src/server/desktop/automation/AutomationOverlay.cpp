#include "server/desktop/automation/AutomationOverlay.h"

#include "platform/Platform.h"
#include "server/desktop/filters/LabelFont.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace kelo {

std::string AutomationOverlayGeometry::capsuleText(const std::string& label, bool esc, bool chinese) {
  if (chinese) {
    std::string text = label.empty() ? "\u81EA\u52A8\u5316\u7A0B\u5E8F" : label + " ";
    text += "\u6B63\u5728\u4F7F\u7528\u8FD9\u53F0\u7535\u8111";
    if (esc) text += " \u00B7 \u6309 Esc \u505C\u6B62";
    return text;
  }
  std::string text = label.empty() ? "Automation" : label;
  text += " is using this computer";
  if (esc) text += " \u00B7 press Esc to stop";
  return text;
}

bool AutomationOverlayGeometry::prefersChinese() {
  std::string language;
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    language = std::string(list).substr(0, std::string(list).find(':'));
  }
  for (const char* value : {std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")}) {
    if (!language.empty()) break;
    if (value && *value) language = value;
  }
  std::transform(language.begin(), language.end(), language.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return language.rfind("zh", 0) == 0;
}

namespace {

// Window work queued while the process ends may find no platform any more; it then has no
// windows to touch.
std::shared_ptr<platform::Platform> currentPlatform() {
  try {
    return platform::Platform::current();
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

}  // namespace

AutomationOverlay& AutomationOverlay::shared() {
  // Never destroyed: effects may still be queued while the process exits.
  static auto* overlay = new AutomationOverlay();
  return *overlay;
}

AutomationOverlay::AutomationOverlay() : main_("kelo-desk main") {}

platform::BGRAPicture AutomationOverlayGeometry::capsule(const std::string& text, bool chinese) {
  // Chinese needs a font that has its characters.
  static constexpr const char* chineseFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
  LabelFont font(13, chinese ? chineseFont : LabelFont::fontPath);
  int labelWidth = font.width(text);
  int labelHeight = font.loaded() ? font.lineHeight() : 16;
  auto picture = platform::BGRAPicture::make(labelWidth + 28, labelHeight + 12);
  for (int y = 0; y < picture.height; ++y) {
    uint8_t* row = picture.row(y);
    for (int x = 0; x < picture.width; ++x) {
      row[x * 4] = orangeBlue;
      row[x * 4 + 1] = orangeGreen;
      row[x * 4 + 2] = orangeRed;
      row[x * 4 + 3] = 0xFF;
    }
  }
  font.draw(picture, text, 14, 6, {0, 0, picture.width, picture.height});
  return picture;
}

void AutomationOverlay::show(const std::string& text, bool chinese) {
  main_.async([text, chinese] {
    if (auto platform = currentPlatform()) {
      platform->border().show(text, AutomationOverlayGeometry::capsule(text, chinese));
    }
  });
}

void AutomationOverlay::hide() {
  main_.async([] {
    if (auto platform = currentPlatform()) platform->border().hide();
  });
}

void AutomationOverlay::settle() {
  main_.sync([] {});
}

}  // namespace kelo
