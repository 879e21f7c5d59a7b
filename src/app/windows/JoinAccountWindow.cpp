#include "app/windows/JoinAccountWindow.h"

#include "app/Language.h"
#include "app/startup/ProductServices.h"
#include "app/status/StatusMonitor.h"
#include "app/status/UnixHTTP.h"
#include "app/status/ServiceStatus.h"

#include <algorithm>
#include <cstdio>

namespace kelo {

JoinAccountWindow::JoinAccountWindow(MainLoop& loop, std::string socketPath, std::function<int64_t()> wallMillis,
                                     std::function<std::optional<std::string>()> accountServer,
                                     std::function<std::optional<std::string>(const std::string&)> joinLink)
    : loop_(loop),
      socketPath_(std::move(socketPath)),
      wallMillis_(std::move(wallMillis)),
      accountServer_(accountServer ? std::move(accountServer) : [] { return ProductServices::account(); }),
      joinLink_(joinLink ? std::move(joinLink) : [](const std::string& code) { return ProductServices::joinLink(code); }),
      self_(std::make_shared<JoinAccountWindow*>(this)) {}

JoinAccountWindow::~JoinAccountWindow() {
  if (timer_) loop_.cancel(*timer_);
}

void JoinAccountWindow::show() {
  if (view_) view_->open();
  if (open_) return;
  open_ = true;
  joined_ = false;
  confirming_ = false;
  problem_.reset();
  render(std::nullopt);
  start();
  poll();
}

void JoinAccountWindow::start() {
  problem_.reset();
  Json body = Json::object();
  if (auto server = accountServer_()) body["server"] = *server;
  call("POST", "/remote/account/join", body);
}

void JoinAccountWindow::call(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  busy_ = true;
  std::weak_ptr<JoinAccountWindow*> weak = self_;
  std::string payload = body ? JsonWriter::compact(*body) : "{}";
  queue_.async([weak, loop = &loop_, socket = socketPath_, method, path, payload] {
    std::optional<UnixHTTP::Response> answer;
    try {
      answer = UnixHTTP::request(socket, method, path, payload, requestTimeout);
    } catch (const std::exception&) {
    }
    loop->post([weak, answer] {
      auto self = weak.lock();
      if (!self) return;
      JoinAccountWindow& window = **self;
      window.busy_ = false;
      Json document = answer ? parseJson(answer->body) : Json();
      bool object = answer && !document.is_discarded() && document.is_object();
      if (answer && answer->status == 200 && object) {
        window.render(RemoteStatus::from(document));
        return;
      }
      std::optional<std::string> error = object ? JsonRead::string(document, "error") : std::nullopt;
      window.problem_ = error ? *error : L("The Kelo Desk service is not answering.", "Kelo Desk 服务没有响应。");
      window.render(window.last_);
    });
  });
}

void JoinAccountWindow::poll() {
  std::weak_ptr<JoinAccountWindow*> weak = self_;
  timer_ = loop_.after(1, [weak] {
    auto self = weak.lock();
    if (!self) return;
    JoinAccountWindow& window = **self;
    if (!window.open_) return;
    window.poll();
    if (window.busy_) return;
    std::weak_ptr<JoinAccountWindow*> again = window.self_;
    RemoteCalls::call(window.loop_, window.socketPath_, "GET", "/remote", std::nullopt,
                      [again](std::optional<RemoteStatus> status) {
                        if (auto self = again.lock()) (*self)->render(status);
                      });
  });
}

void JoinAccountWindow::render(const std::optional<RemoteStatus>& status) {
  if (!open_) return;
  if (status) last_ = status;
  JoinScreen screen;
  screen.secondary = L("Cancel", "取消");
  std::optional<RemoteStatus::Join> join = status ? status->join : (last_ ? last_->join : std::nullopt);
  if (joined_ || (status && status->inAccount && (confirming_ || shownQR_))) {
    joined_ = true;
    screen.title = L("This computer is in the account", "这台电脑已加入账号");
    if (last_ && last_->accountName) {
      screen.detail = L("The devices signed in to ", "登录了 ") + *last_->accountName +
                      L("’s account can now reach this computer.", " 的账号的设备现在都能连这台电脑。");
    } else {
      screen.detail = L("The account’s devices can now reach this computer.", "账号里的设备现在都能连这台电脑。");
    }
    screen.picture = JoinScreen::Picture::checkmark;
    screen.primary = L("Done", "完成");
    screen.secondary.clear();
  } else if (problem_) {
    screen.title = L("Couldn’t get a join code", "没拿到加入码");
    screen.detail = *problem_;
    shownQR_.reset();
    screen.primary = L("Try Again", "重试");
  } else if (!join) {
    screen.title = L("Asking for a code…", "正在获取加入码…");
  } else if (join->state == "approved") {
    std::string name = join->claimantName.value_or(L("an account", "一个账号"));
    screen.title = L("Join ", "加入 ") + name + L("’s account?", " 的账号？");
    std::string by = join->claimantBy.value_or(L("a device", "一台设备"));
    screen.detail = L("Approved on “", "在「") + by + L("”.", "」上同意的。");
    if (join->claimantIdp) {
      screen.detail += "\n" + (L("The account signs in with ", "这个账号用 ") + *join->claimantIdp + L(".", " 登录。"));
    }
    screen.detail += "\n" + std::string(L("If this isn’t your account, decline: its devices would be able to see and "
                                          "control this computer.",
                                          "如果这不是你的账号，请拒绝：它的设备将能查看和控制这台电脑。"));
    screen.picture = JoinScreen::Picture::question;
    shownQR_ = join->qr;
    screen.primary = L("Join", "加入");
    screen.secondary = L("Decline", "拒绝");
  } else if (join->state == "failed") {
    screen.title = join->error == "declined" ? L("The join was declined", "加入被拒绝了")
                                             : L("The code has expired", "加入码已过期");
    screen.detail = L("Show a new code to try again.", "换一个新码再试。");
    shownQR_.reset();
    screen.primary = L("New Code", "新的加入码");
  } else {
    int64_t left = std::max<int64_t>(0, static_cast<int64_t>(join->expiresAt - double(wallMillis_()) / 1000));
    char remaining[32];
    std::snprintf(remaining, sizeof remaining, "%lld:%02lld", (long long)(left / 60), (long long)(left % 60));
    std::string page = ProductServices::joinPageAddress();
    screen.title = L("Scan with your iPhone", "用 iPhone 扫描");
    screen.code = join->userCode;
    screen.detail = L("In the Kelo Desk app on an iPhone signed in to your account, tap + › Scan QR Code (or use the "
                      "Camera). Or enter the code at ",
                      "在已登录账号的 iPhone 上打开 Kelo Desk，点 + › 扫码（或用相机）。也可以在 ") +
                    page + L(". Good for ", " 输入这个码。还剩 ") + remaining + L(" more.", "。");
    std::string link = joinLink_(join->userCode).value_or(join->qr);
    shownQR_ = link;
    screen.picture = link.empty() ? JoinScreen::Picture::none : JoinScreen::Picture::qrCode;
    screen.link = link;
  }
  screen_ = screen;
  if (view_) view_->render(screen_);
}

void JoinAccountWindow::primaryPressed() {
  if (joined_) {
    close();
    return;
  }
  if (problem_) {
    start();
    return;
  }
  const auto& join = last_ ? last_->join : std::nullopt;
  if (join && join->state == "failed") {
    start();
  } else if (join && join->state == "approved") {
    confirming_ = true;
    call("POST", "/remote/account/confirm", std::nullopt);
  }
}

void JoinAccountWindow::secondaryPressed() { close(); }

void JoinAccountWindow::close() {
  if (view_) view_->close();
  windowClosed();
}

void JoinAccountWindow::windowClosed() {
  if (!open_) return;
  open_ = false;
  if (timer_) loop_.cancel(*timer_);
  timer_.reset();
  shownQR_.reset();
  bool wasJoined = joined_;
  last_.reset();
  joined_ = false;
  if (wasJoined) {
    if (onClose) onClose();
    return;
  }
  std::weak_ptr<JoinAccountWindow*> weak = self_;
  RemoteCalls::call(loop_, socketPath_, "POST", "/remote/account/cancel", std::nullopt,
                    [weak](std::optional<RemoteStatus>) {
                      if (auto self = weak.lock(); self && (*self)->onClose) (*self)->onClose();
                    });
}

}  // namespace kelo
