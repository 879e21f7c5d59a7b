#pragma once

#include "app/MainLoop.h"
#include "app/status/RemoteStatus.h"
#include "base/async/SerialQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelo {

// What the join-account window shows at one moment.
struct JoinScreen {
  enum class Picture { none, qrCode, checkmark, question };
  std::string title;
  std::string code;
  std::string detail;
  Picture picture = Picture::none;
  std::string link;  // the QR code's text when `picture` is qrCode
  std::string primary;  // empty: hidden
  std::string secondary;  // empty: hidden
  bool operator==(const JoinScreen&) const = default;
};

class JoinView {
 public:
  virtual ~JoinView() = default;
  virtual void open() = 0;
  virtual void close() = 0;
  virtual void render(const JoinScreen& screen) = 0;
};

// The join-account window's behaviour: begins a device-code join when it opens, polls once a
// second, shows the code and its QR link, lets the user confirm an approval, and cancels a
// join left unfinished when it closes. Main thread only.
class JoinAccountWindow {
 public:
  static constexpr double requestTimeout = 20;

  JoinAccountWindow(MainLoop& loop, std::string socketPath, std::function<int64_t()> wallMillis,
                    std::function<std::optional<std::string>()> accountServer = nullptr,
                    std::function<std::optional<std::string>(const std::string&)> joinLink = nullptr);
  ~JoinAccountWindow();

  void attach(JoinView* view) { view_ = view; }
  void show();
  bool isOpen() const { return open_; }
  void primaryPressed();
  void secondaryPressed();
  void windowClosed();
  std::function<void()> onClose;

  void render(const std::optional<RemoteStatus>& status);
  const JoinScreen& screen() const { return screen_; }

 private:
  void start();
  void call(const std::string& method, const std::string& path, const std::optional<Json>& body);
  void poll();
  void close();

  MainLoop& loop_;
  std::string socketPath_;
  std::function<int64_t()> wallMillis_;
  std::function<std::optional<std::string>()> accountServer_;
  std::function<std::optional<std::string>(const std::string&)> joinLink_;
  JoinView* view_ = nullptr;
  bool open_ = false;
  std::optional<TimerId> timer_;
  std::optional<std::string> shownQR_;
  std::optional<RemoteStatus> last_;
  std::optional<std::string> problem_;
  bool joined_ = false;
  bool busy_ = false;
  bool confirming_ = false;
  JoinScreen screen_;
  std::shared_ptr<JoinAccountWindow*> self_;
  SerialQueue queue_{"kelo-desk-app.join"};
};

}  // namespace kelo
