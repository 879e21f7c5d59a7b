#include "app/windows/PairingWindow.h"

#include "app/Language.h"
#include "app/status/StatusMonitor.h"

#include <algorithm>
#include <cstdio>

namespace kelo {

PairingWindow::PairingWindow(MainLoop& loop, std::string socketPath, std::function<int64_t()> wallMillis,
                             std::function<std::optional<RemoteStatus>()> lastKnown)
    : loop_(loop),
      socketPath_(std::move(socketPath)),
      wallMillis_(std::move(wallMillis)),
      lastKnown_(std::move(lastKnown)),
      self_(std::make_shared<PairingWindow*>(this)) {}

PairingWindow::~PairingWindow() {
  if (timer_) loop_.cancel(*timer_);
}

template <class F>
std::function<void(std::optional<RemoteStatus>)> PairingWindow::weakly(F f) {
  std::weak_ptr<PairingWindow*> weak = self_;
  return [weak, f](std::optional<RemoteStatus> status) {
    if (auto self = weak.lock()) f(**self, status);
  };
}

void PairingWindow::show() {
  if (view_) view_->open();
  if (open_) return;
  open_ = true;
  paired_ = false;
  way_ = 0;
  copied_ = false;
  before_.reset();
  render(std::nullopt);
  RemoteCalls::call(loop_, socketPath_, "POST", "/remote/pairing", std::nullopt,
                    weakly([](PairingWindow& window, std::optional<RemoteStatus> status) {
                      window.started(status, true);
                    }));
  poll();
}

void PairingWindow::started(const std::optional<RemoteStatus>& status, bool takeBaseline) {
  if (!open_) return;
  if (takeBaseline) {
    // Without an answer the monitor's last list stands in, so a device paired long ago is
    // never greeted as new.
    const std::optional<RemoteStatus> source = status ? status : lastKnown_();
    if (source) {
      std::set<std::string> ids;
      for (const auto& device : source->devices) ids.insert(device.id);
      before_ = ids;
    }
  }
  render(status);
}

void PairingWindow::poll() {
  std::weak_ptr<PairingWindow*> weak = self_;
  timer_ = loop_.after(1, [weak] {
    if (auto self = weak.lock()) {
      PairingWindow& window = **self;
      if (!window.open_) return;
      window.poll();
      RemoteCalls::call(window.loop_, window.socketPath_, "GET", "/remote", std::nullopt,
                        window.weakly([](PairingWindow& w, std::optional<RemoteStatus> status) {
                          if (!w.open_) return;
                          if (status && !w.before_) {
                            // The first answer after a start without one is the baseline.
                            std::set<std::string> ids;
                            for (const auto& device : status->devices) ids.insert(device.id);
                            w.before_ = ids;
                          }
                          w.render(status);
                        }));
    }
  });
}

PairingScreen PairingWindow::screenFor(const std::optional<RemoteStatus>& status) {
  PairingScreen screen;
  bool hasWeb = status && status->pairing && status->pairing->webURL;
  if (!hasWeb) way_ = 0;
  screen.wayShown = hasWeb;
  screen.way = way_;
  screen.copyTitle = copied_ ? L("Copied", "已拷贝") : L("Copy Link", "拷贝链接");
  if (!status) {
    screen.title = L("Waiting for the service…", "正在等待服务…");
    screen.button = L("Cancel", "取消");
    return screen;
  }
  if (before_) {
    for (const auto& device : status->devices) {
      if (before_->contains(device.id)) continue;
      paired_ = true;
      screen.title = L("Paired", "已配对");
      screen.detail = device.name + L(" can now see and control this computer. Remove it any time from the menu.",
                                      " 现在可以查看和控制这台电脑。随时可以在菜单里移除它。");
      screen.picture = PairingScreen::Picture::checkmark;
      screen.button = L("Done", "完成");
      return screen;
    }
  }
  if (status->error) {
    screen.title = L("Remote access is unavailable", "远程访问不可用");
    screen.detail = *status->error;
    screen.button = L("Close", "关闭");
    return screen;
  }
  if (const auto& pairing = status->pairing) {
    int64_t left = std::max<int64_t>(0, static_cast<int64_t>(pairing->expiresAt - double(wallMillis_()) / 1000));
    char remaining[32];
    std::snprintf(remaining, sizeof remaining, "%lld:%02lld", (long long)(left / 60), (long long)(left % 60));
    std::string suffix = status->listening ? "" : L(" · starting the listener…", " · 正在开启监听…");
    if (way_ == 1 && pairing->webURL) {
      screen.link = *pairing->webURL;
      screen.title = L("Pair a browser", "配对浏览器");
      screen.detail = L("Scan this code with the phone's camera, or copy the link and open it in the browser you want "
                        "to pair. It works once, for ",
                        "用手机相机扫描这个码，或者拷贝链接、在要配对的浏览器里打开。只能用一次，还剩 ") +
                      std::string(remaining) + L(" more.", "。") + suffix;
      screen.copyShown = true;
    } else {
      screen.link = pairing->url;
      screen.title = L("Scan with your iPhone", "用 iPhone 扫描");
      screen.detail = L("Open the Kelo Desk app on your iPhone (or the Camera) and scan this code. It works once, for ",
                        "在 iPhone 上打开 Kelo Desk App（或相机）扫描这个码。只能用一次，还剩 ") +
                      std::string(remaining) + L(" more.", "。") + suffix;
    }
    screen.picture = screen.link.empty() ? PairingScreen::Picture::none : PairingScreen::Picture::qrCode;
    screen.button = L("Cancel", "取消");
    return screen;
  }
  screen.title = L("The code has expired", "配对码已过期");
  screen.detail = L("Show a new one to pair.", "生成一个新的配对码再扫。");
  screen.button = L("New Code", "新的配对码");
  return screen;
}

void PairingWindow::render(const std::optional<RemoteStatus>& status) {
  if (!open_ || paired_) return;
  last_ = status;
  screen_ = screenFor(status);
  if (view_) view_->render(screen_);
}

void PairingWindow::wayChanged(int way) {
  way_ = way;
  bool wasPaired = paired_;
  if (!wasPaired) render(last_);
}

void PairingWindow::copyLink() {
  if (!last_ || !last_->pairing || !last_->pairing->webURL) return;
  if (view_) view_->copySecret(*last_->pairing->webURL);
  copied_ = true;
  uint64_t generation = ++copyGeneration_;
  render(last_);
  std::weak_ptr<PairingWindow*> weak = self_;
  loop_.after(1.5, [weak, generation] {
    auto self = weak.lock();
    if (!self || (*self)->copyGeneration_ != generation) return;
    (*self)->copied_ = false;
    (*self)->render((*self)->last_);
  });
}

void PairingWindow::buttonPressed() {
  if (!paired_ && screen_.picture == PairingScreen::Picture::none && screen_.button == L("New Code", "新的配对码")) {
    RemoteCalls::call(loop_, socketPath_, "POST", "/remote/pairing", std::nullopt,
                      weakly([](PairingWindow& window, std::optional<RemoteStatus> status) {
                        window.started(status, false);
                      }));
    return;
  }
  close();
}

void PairingWindow::close() {
  if (view_) view_->close();
  windowClosed();
}

void PairingWindow::windowClosed() {
  if (!open_) return;
  open_ = false;
  if (timer_) loop_.cancel(*timer_);
  timer_.reset();
  last_.reset();
  RemoteCalls::call(loop_, socketPath_, "POST", "/remote/pairing/stop", std::nullopt,
                    weakly([](PairingWindow& window, std::optional<RemoteStatus>) {
                      if (window.onClose) window.onClose();
                    }));
}

}  // namespace kelo
