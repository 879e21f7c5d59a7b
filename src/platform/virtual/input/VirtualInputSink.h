#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "platform/InputSink.h"

#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace kelo::platform {

// The virtual desktop's input: records every posted event with the clock's time and applies
// it to a virtual pointer and a focused text field. With a recording path, each event is also
// appended there as one JSON line, so a running service can be checked from outside.
class VirtualInputSink final : public InputSink {
 public:
  struct Record {
    double at = 0;
    InputTap tap = InputTap::hid;
    std::variant<MouseEvent, KeyEvent, ScrollEvent> event;
    // A key that went to a secure target (the lock screen): its text is not kept.
    bool secure = false;
  };
  // Takes a key before the focused field does; true when it took it.
  using KeyTarget = std::function<bool(const KeyEvent&)>;

  explicit VirtualInputSink(Clock& clock, std::string recordingPath = {});

  void postMouse(const MouseEvent& event, InputTap tap) override;
  void postKey(const KeyEvent& event, InputTap tap) override;
  void postScroll(const ScrollEvent& event, InputTap tap) override;

  // Set before the sink is used.
  void setSecureKeyTarget(KeyTarget target) { secureTarget_ = std::move(target); }
  // Sees every key before anything else; true when it swallowed the key.
  void setKeyTap(KeyTarget tap) { keyTap_ = std::move(tap); }
  // Told every new pointer position (the desktop's pointer follows the injected input).
  void setPointerMoved(std::function<void(GlobalPoint)> moved) { pointerMoved_ = std::move(moved); }

  // The records kept in memory: the newest, up to this many (a service on the virtual desktop
  // runs for days); the recording file keeps everything.
  static constexpr size_t keptRecords = 65'536;
  std::vector<Record> records() const;
  void clear();
  GlobalPoint pointer() const;
  bool leftButtonDown() const;
  // What the typing reached in the focused field, as UTF-16 (Return adds "\n").
  std::u16string fieldText() const;

  static Json json(const Record& record);

 private:
  void add(Record record);

  Clock& clock_;
  std::string recordingPath_;
  KeyTarget secureTarget_;
  KeyTarget keyTap_;
  std::function<void(GlobalPoint)> pointerMoved_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  GlobalPoint pointer_;
  bool leftDown_ = false;
  std::u16string field_;
};

}  // namespace kelo::platform
