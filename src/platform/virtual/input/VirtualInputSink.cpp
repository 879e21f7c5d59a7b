#include "platform/virtual/input/VirtualInputSink.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelo::platform {

namespace {

// Virtual key codes the text field reacts to.
constexpr uint16_t returnKey = 36;
constexpr uint16_t deleteKey = 51;

std::string utf8(const std::u16string& units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

Json pointJson(const GlobalPoint& p) { return Json{{"x", p.x}, {"y", p.y}}; }

}  // namespace

VirtualInputSink::VirtualInputSink(Clock& clock, std::string recordingPath)
    : clock_(clock), recordingPath_(std::move(recordingPath)) {}

void VirtualInputSink::postMouse(const MouseEvent& event, InputTap tap) {
  {
    std::lock_guard lock(mutex_);
    pointer_ = event.point;
    if (event.kind == MouseKind::leftDown) leftDown_ = true;
    if (event.kind == MouseKind::leftUp) leftDown_ = false;
  }
  if (pointerMoved_) pointerMoved_(event.point);
  add(Record{clock_.now(), tap, event});
}

void VirtualInputSink::postKey(const KeyEvent& event, InputTap tap) {
  if (keyTap_ && keyTap_(event)) return;
  if (secureTarget_ && secureTarget_(event)) {
    KeyEvent kept = event;
    kept.text.clear();
    add(Record{clock_.now(), tap, kept, true});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (event.down) {
      if (!event.text.empty()) {
        field_ += event.text;
      } else if (event.keyCode == returnKey) {
        field_ += u'\n';
      } else if (event.keyCode == deleteKey && !field_.empty()) {
        field_.pop_back();
      }
    }
  }
  add(Record{clock_.now(), tap, event});
}

void VirtualInputSink::postScroll(const ScrollEvent& event, InputTap tap) {
  {
    std::lock_guard lock(mutex_);
    if (event.point) pointer_ = *event.point;
  }
  if (event.point && pointerMoved_) pointerMoved_(*event.point);
  add(Record{clock_.now(), tap, event});
}

void VirtualInputSink::add(Record record) {
  std::string line;
  if (!recordingPath_.empty()) line = JsonWriter::compact(json(record)) + "\n";
  std::lock_guard lock(mutex_);
  if (records_.size() >= keptRecords) records_.erase(records_.begin(), records_.begin() + keptRecords / 2);
  records_.push_back(std::move(record));
  if (!line.empty()) {
    int fd = ::open(recordingPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                    0600);
    if (fd >= 0) {
      [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
}

std::vector<VirtualInputSink::Record> VirtualInputSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void VirtualInputSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

GlobalPoint VirtualInputSink::pointer() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

bool VirtualInputSink::leftButtonDown() const {
  std::lock_guard lock(mutex_);
  return leftDown_;
}

std::u16string VirtualInputSink::fieldText() const {
  std::lock_guard lock(mutex_);
  return field_;
}

Json VirtualInputSink::json(const Record& record) {
  Json out{{"at", record.at}, {"tap", record.tap == InputTap::hid ? "hid" : "session"}};
  if (auto* mouse = std::get_if<MouseEvent>(&record.event)) {
    out["kind"] = "mouse";
    out["type"] = static_cast<int>(mouse->kind);
    out["point"] = pointJson(mouse->point);
    out["button"] = static_cast<int>(mouse->button);
    out["flags"] = mouse->flags;
    out["clickState"] = mouse->clickState;
  } else if (auto* key = std::get_if<KeyEvent>(&record.event)) {
    out["kind"] = "key";
    out["keyCode"] = key->keyCode;
    out["down"] = key->down;
    out["flags"] = key->flags;
    if (!key->text.empty()) out["text"] = utf8(key->text);
    if (record.secure) out["secure"] = true;
  } else if (auto* scroll = std::get_if<ScrollEvent>(&record.event)) {
    out["kind"] = "scroll";
    out["wheel1"] = scroll->wheel1;
    out["wheel2"] = scroll->wheel2;
    if (scroll->point) out["point"] = pointJson(*scroll->point);
    out["flags"] = scroll->flags;
    out["scrollPhase"] = static_cast<int>(scroll->scrollPhase);
    out["momentumPhase"] = static_cast<int>(scroll->momentumPhase);
  }
  return out;
}

}  // namespace kelo::platform
