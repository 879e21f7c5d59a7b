#include "server/accounts/RemoteControl.h"

#include "base/Log.h"
#include "server/input/PointerHolds.h"

#include <algorithm>
#include <vector>

namespace kelo {

RemoteControl::RemoteControl(Clock& clock, double idle)
    : clock_(clock), idle_(idle), queue_("kelo-control-idle"),
      liftHeldButtons_(
          [](const std::string& reason) { PointerHolds::shared().releaseAll(reason); }) {}

RemoteControl::~RemoteControl() {
  Timer pending;
  {
    std::lock_guard lock(lock_);
    pending = std::move(idleTimer_);
  }
}

RemoteControl& RemoteControl::shared() {
  static RemoteControl* control = new RemoteControl(Clock::real());  // lives for the process
  return *control;
}

std::optional<RemoteControl::Holder> RemoteControl::holder() const {
  std::lock_guard lock(lock_);
  return holder_;
}

Json RemoteControl::json(const std::optional<Holder>& holder) {
  if (!holder) return Json{{"controller", "none"}};
  return Json{{"controller", "remote"},
              {"since", static_cast<double>(holder->since)},
              {"device", Json{{"id", holder->id}, {"name", holder->name}}}};
}

Json RemoteControl::json() const { return json(holder()); }

std::string RemoteControl::eventLine(const Json& control) {
  Json line{{"type", "control"}, {"control", control}};
  std::string text = JsonWriter::compact(line);
  if (text == "{}") return "\n";
  return text + "\n";
}

HTTPError RemoteControl::elsewhere(const Holder& holder) {
  return HTTPError(409, holder.name + " controls the screen",
                   Json{{"code", "controlled-elsewhere"},
                        {"controllerDevice", Json{{"id", holder.id}, {"name", holder.name}}}});
}

int RemoteControl::observe(Observer observer) {
  std::lock_guard lock(lock_);
  int token = ++nextObserver_;
  observers_[token] = std::move(observer);
  return token;
}

void RemoteControl::unobserve(int token) {
  std::lock_guard lock(lock_);
  observers_.erase(token);
}

void RemoteControl::setOnChange(Observer onChange) {
  std::lock_guard lock(lock_);
  onChange_ = std::move(onChange);
}

void RemoteControl::setLiftHeldButtons(std::function<void(const std::string&)> lift) {
  std::lock_guard lock(lock_);
  liftHeldButtons_ = std::move(lift);
}

void RemoteControl::setPostEvent(std::function<void(const std::string&)> post) {
  std::lock_guard lock(lock_);
  postEvent_ = std::move(post);
}

void RemoteControl::take(const RemoteDevice& device) {
  Timer replaced;
  std::optional<Holder> previous, current;
  {
    std::lock_guard lock(lock_);
    lastActivity_ = clock_.now();
    if (holder_ && holder_->id == device.id) {
      holder_->name = device.name;
      replaced = armIdleLocked();
      return;
    }
    previous = holder_;
    holder_ = Holder{device.id, device.name, clock_.wallMillis()};
    current = holder_;
    replaced = armIdleLocked();
  }
  replaced.cancel();
  changed(current, previous, "control taken by " + device.name);
}

void RemoteControl::release(const RemoteDevice& device) {
  std::string reason = "control released by " + device.name;
  Timer pending;
  std::optional<Holder> previous;
  {
    std::lock_guard lock(lock_);
    if (!holder_ || holder_->id != device.id) return;
    previous = holder_;
    holder_.reset();
    pending = disarmLocked();
  }
  pending.cancel();
  changed(std::nullopt, previous, reason);
}

bool RemoteControl::releaseAny(const std::string& why) {
  Timer pending;
  std::optional<Holder> previous;
  {
    std::lock_guard lock(lock_);
    if (!holder_) return false;
    previous = holder_;
    holder_.reset();
    pending = disarmLocked();
  }
  pending.cancel();
  changed(std::nullopt, previous, why);
  return true;
}

void RemoteControl::deviceRemoved(const std::string& id) {
  Timer pending;
  std::optional<Holder> previous;
  {
    std::lock_guard lock(lock_);
    if (!holder_ || holder_->id != id) return;
    previous = holder_;
    holder_.reset();
    pending = disarmLocked();
  }
  pending.cancel();
  changed(std::nullopt, previous, "the controlling device was removed");
}

void RemoteControl::admitInput(const RemoteDevice* from) {
  std::lock_guard lock(lock_);
  if (!from) {
    if (holder_) throw elsewhere(*holder_);
    return;
  }
  if (!holder_) throw HTTPError(409, "take control of the screen first (POST /control)");
  if (holder_->id != from->id) throw elsewhere(*holder_);
  lastActivity_ = clock_.now();
}

void RemoteControl::checkIdle() {
  Timer replaced;
  {
    std::lock_guard lock(lock_);
    if (!holder_) return;
    if (clock_.now() - lastActivity_ < idle_) {
      replaced = armIdleLocked();
      return;
    }
  }
  releaseAny("control idle for " + std::to_string(static_cast<int64_t>(idle_ / 60)) + " min");
}

Json RemoteControl::control(const RemoteDevice* remote, std::string_view body) {
  if (!remote) throw HTTPError(404, "POST /control is for paired devices (over the link)");
  Json request = parseJson(body);
  const Json* controller = nullptr;
  if (request.is_object()) {
    auto found = request.find("controller");
    if (found != request.end() && found->is_string()) controller = &*found;
  }
  if (!controller || (*controller != "user" && *controller != "none")) {
    throw HTTPError(400, "controller must be \"user\" or \"none\"");
  }
  if (*controller == "user") {
    take(*remote);
  } else {
    release(*remote);
  }
  return Json{{"ok", true}, {"control", json()}};
}

Timer RemoteControl::armIdleLocked() {
  Timer replaced = std::move(idleTimer_);
  double now = clock_.now();
  double delay = std::max(lastActivity_ + idle_ - now, 0.0) + 0.05;
  idleTimer_ = Timer::once(clock_, queue_, now + delay, [this] { checkIdle(); });
  return replaced;
}

Timer RemoteControl::disarmLocked() { return std::move(idleTimer_); }

void RemoteControl::changed(const std::optional<Holder>& current,
                            const std::optional<Holder>& previous, const std::string& reason) {
  log("remote: " + reason);
  std::function<void(const std::string&)> lift, post;
  Observer onChange;
  std::vector<Observer> observers;
  {
    std::lock_guard lock(lock_);
    lift = liftHeldButtons_;
    post = postEvent_;
    onChange = onChange_;
    for (auto& [token, observer] : observers_) observers.push_back(observer);
  }
  if (previous && lift) lift(reason);
  if (post) post(eventLine(json()));
  if (onChange) onChange(current);
  for (auto& observer : observers) observer(current);
}

}  // namespace kelo
