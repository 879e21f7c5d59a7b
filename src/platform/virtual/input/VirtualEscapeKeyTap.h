#pragma once

#include "platform/EscapeKeyTap.h"
#include "platform/InputSink.h"
#include "platform/virtual/session/VirtualPermissions.h"

#include <mutex>
#include <vector>

namespace kelo::platform {

// The virtual desktop's keyboard tap. Tests press keys as the local user would; the service's
// own posted keys come through the input sink with this process as their source. A key the
// tap swallows never reaches the focused application, whose received keys tests can read.
// Without the accessibility permission the tap cannot be installed.
class VirtualEscapeKeyTap final : public EscapeKeyTap {
 public:
  explicit VirtualEscapeKeyTap(VirtualPermissions& permissions) : permissions_(permissions) {}

  bool install(Handler handler) override;
  std::string refusal() const override { return "the accessibility permission is not granted"; }
  void remove() override;

  // A key pressed and released on the local keyboard; true when the focused application got it.
  bool pressLocal(uint16_t keyCode, uint64_t flags = 0);
  // A key the service posted; true when the tap swallowed it.
  bool posted(const KeyEvent& event);
  // The key-downs that reached the focused application (local and posted).
  std::vector<TappedKey> delivered() const;
  bool installed() const;

 private:
  // True when the tap swallowed the key.
  bool offer(const TappedKey& key);

  VirtualPermissions& permissions_;
  mutable std::mutex mutex_;
  // Held while a handler runs, so remove() returns only once no answer is in progress.
  std::mutex delivery_;
  Handler handler_;
  std::vector<TappedKey> delivered_;
};

}  // namespace kelo::platform
