#pragma once

#include "app/MainLoop.h"
#include "app/status/RemoteStatus.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kelo {

// What the pairing window shows at one moment.
struct PairingScreen {
  enum class Picture { none, qrCode, checkmark };
  std::string title;
  std::string detail;
  Picture picture = Picture::none;
  std::string link;  // the QR code's text when `picture` is qrCode
  std::string button;
  bool wayShown = false;
  int way = 0;  // 0 the phone app, 1 a browser
  bool copyShown = false;
  std::string copyTitle;
  bool operator==(const PairingScreen&) const = default;
};

// The window's widgets, as the model drives them.
class PairingView {
 public:
  virtual ~PairingView() = default;
  // Makes the window (kept above, centred) or brings the open one forward.
  virtual void open() = 0;
  virtual void close() = 0;
  virtual void render(const PairingScreen& screen) = 0;
  // The link as text, marked concealed and transient for clipboard managers.
  virtual void copySecret(const std::string& text) = 0;
};

// The pairing window's behaviour: starts a pairing when it opens, polls GET /remote once a
// second while open, shows the phone or browser link as a QR code with its countdown, notices
// a newly paired device and stops the pairing when it closes. Main thread only.
class PairingWindow {
 public:
  // `lastKnown` is the monitor's last remote status: the baseline of paired devices when the
  // start request gets no answer.
  PairingWindow(MainLoop& loop, std::string socketPath, std::function<int64_t()> wallMillis,
                std::function<std::optional<RemoteStatus>()> lastKnown);
  ~PairingWindow();

  void attach(PairingView* view) { view_ = view; }
  void show();
  bool isOpen() const { return open_; }
  // The user closed it (close box, button) or the app did: stops the pairing.
  void windowClosed();
  void close();
  void buttonPressed();
  void wayChanged(int way);
  void copyLink();
  std::function<void()> onClose;

  // The screen for a status (none while waiting).
  PairingScreen screenFor(const std::optional<RemoteStatus>& status);
  void render(const std::optional<RemoteStatus>& status);
  const PairingScreen& screen() const { return screen_; }

 private:
  void poll();
  void started(const std::optional<RemoteStatus>& status, bool takeBaseline);
  template <class F>
  std::function<void(std::optional<RemoteStatus>)> weakly(F f);

  MainLoop& loop_;
  std::string socketPath_;
  std::function<int64_t()> wallMillis_;
  std::function<std::optional<RemoteStatus>()> lastKnown_;
  PairingView* view_ = nullptr;
  bool open_ = false;
  std::optional<TimerId> timer_;
  std::optional<std::set<std::string>> before_;  // absent until a baseline exists
  bool paired_ = false;
  int way_ = 0;
  std::optional<RemoteStatus> last_;
  PairingScreen screen_;
  bool copied_ = false;
  uint64_t copyGeneration_ = 0;
  std::shared_ptr<PairingWindow*> self_;
};

}  // namespace kelo
