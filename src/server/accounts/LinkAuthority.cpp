#include "server/accounts/LinkAuthority.h"

#include "base/text/Encoding.h"
#include "base/Log.h"
#include "base/Random.h"
#include "base/async/SerialQueue.h"
#include "server/host/http/HTTPError.h"

namespace kelo {
namespace {

// One queue for the answer timeouts of every authority: a timeout may hold the last
// reference to its authority, and a queue must not be destroyed by its own thread.
SerialQueue& timeoutQueue() {
  static SerialQueue queue("kelo-desk.link.authority");
  return queue;
}

std::mutex currentLock;
std::shared_ptr<LinkAuthority> currentAuthority;

}  // namespace

std::optional<LinkAuthority::Device> LinkAuthority::Device::from(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  auto name = value.find("name");
  Device device{id->get<std::string>(), ""};
  device.name = name != value.end() && name->is_string() ? name->get<std::string>() : device.id;
  return device;
}

Json LinkAuthority::Device::json() const { return Json{{"id", id}, {"name", name}}; }

LinkAuthority::Decision LinkAuthority::Decision::accept(std::string principalJSON, Device device) {
  Decision d;
  d.accepted = true;
  d.principalJSON = std::move(principalJSON);
  d.device = std::move(device);
  return d;
}

LinkAuthority::Decision LinkAuthority::Decision::deny(std::string code, std::string message) {
  Decision d;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

void LinkAuthority::Host::push(std::string line) {
  {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
  }
  wake_.notify_all();
}

std::vector<std::string> LinkAuthority::Host::take(Clock& clock, double deadline) {
  std::unique_lock guard(lock_);
  clock.waitUntil(guard, wake_, deadline, [this] { return !lines_.empty() || gone_; });
  return std::exchange(lines_, {});
}

bool LinkAuthority::Host::gone() const {
  std::lock_guard guard(lock_);
  return gone_;
}

void LinkAuthority::Host::markGone() {
  {
    std::lock_guard guard(lock_);
    gone_ = true;
  }
  wake_.notify_all();
}

LinkAuthority::LinkAuthority(Clock& clock, double timeout) : clock_(clock), timeout_(timeout) {}

LinkAuthority::~LinkAuthority() = default;

std::shared_ptr<LinkAuthority> LinkAuthority::current() {
  std::lock_guard guard(currentLock);
  return currentAuthority;
}

void LinkAuthority::setCurrent(std::shared_ptr<LinkAuthority> authority) {
  std::shared_ptr<LinkAuthority> previous;
  {
    std::lock_guard guard(currentLock);
    previous = std::exchange(currentAuthority, std::move(authority));
  }
}

std::shared_ptr<LinkAuthority::Host> LinkAuthority::attach() {
  auto host = std::make_shared<Host>();
  {
    std::lock_guard guard(lock_);
    if (host_) return nullptr;
    host_ = host;
  }
  log("link: authority host connected");
  return host;
}

void LinkAuthority::detach(const std::shared_ptr<Host>& host) {
  std::map<std::string, Pending> waiting;
  {
    std::lock_guard guard(lock_);
    if (!host || host_ != host) return;
    host_.reset();
    waiting = std::exchange(pending_, {});
  }
  host->markGone();
  log("link: authority host gone");
  for (auto& [id, request] : waiting) {
    request.timeout.cancel();
    request.done(Decision::deny("busy", "the authority went away"));
  }
  setHolder(std::nullopt);
}

void LinkAuthority::authorize(const std::string& credential, const Json& device,
                              const std::optional<std::string>& source, Done done) {
  std::string id = randomUUID();
  {
    std::unique_lock guard(lock_);
    if (!host_) {
      guard.unlock();
      done(Decision::deny("busy", "no authority is connected"));
      return;
    }
    pending_[id] = Pending{Timer(), std::move(done)};
  }
  send(Json{{"type", "auth"},
            {"id", id},
            {"credential", credential},
            {"device", device},
            {"source", source ? Json(*source) : Json(nullptr)}});
  std::weak_ptr<LinkAuthority> weak = weak_from_this();
  std::string message = "the authority did not answer in " + std::to_string(int64_t(timeout_)) + " s";
  Timer timer = Timer::once(clock_, timeoutQueue(), clock_.now() + timeout_, [weak, id, message] {
    auto self = weak.lock();
    if (!self) return;
    if (auto waiting = self->takePending(id)) waiting(Decision::deny("busy", message));
  });
  std::lock_guard guard(lock_);
  // Answered (or its host gone) while the line was on its way: the timer is cancelled as
  // it goes out of scope.
  auto it = pending_.find(id);
  if (it != pending_.end()) it->second.timeout = std::move(timer);
}

LinkAuthority::Done LinkAuthority::takePending(const std::string& id) {
  Pending request;
  {
    std::lock_guard guard(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return nullptr;
    request = std::move(it->second);
    pending_.erase(it);
  }
  // Cancelling waits for a running timeout, which needs the lock.
  request.timeout.cancel();
  return std::move(request.done);
}

void LinkAuthority::answer(const Json& body) {
  auto id = body.find("id"), ok = body.find("ok");
  if (!body.is_object() || id == body.end() || !id->is_string() || ok == body.end() || !ok->is_boolean())
    throw HTTPError(400, "body must be { id, ok, principal | code }");
  Decision decision;
  if (ok->get<bool>()) {
    auto principal = body.find("principal");
    std::optional<Device> device;
    if (principal != body.end() && principal->is_object()) {
      if (auto d = principal->find("device"); d != principal->end()) device = Device::from(*d);
    }
    std::string text = device ? JsonWriter::compact(*principal) : "";
    if (!device || text == "{}") throw HTTPError(400, "principal must be an object with device: { id, name }");
    decision = Decision::accept(std::move(text), std::move(*device));
  } else {
    auto code = body.find("code"), message = body.find("message");
    std::string c = code != body.end() && code->is_string() ? code->get<std::string>() : "unauthorized";
    if (c != "unauthorized" && c != "rate-limited" && c != "busy")
      throw HTTPError(400, "code must be unauthorized, rate-limited or busy");
    decision = Decision::deny(
        c, message != body.end() && message->is_string() ? message->get<std::string>() : "refused by the authority");
  }
  const std::string& requestId = id->get_ref<const std::string&>();
  Done done = takePending(requestId);
  if (!done) throw HTTPError(404, "no pending request " + requestId);
  done(decision);
}

std::optional<LinkAuthority::Device> LinkAuthority::holder() const {
  std::lock_guard guard(lock_);
  return holder_;
}

void LinkAuthority::setHolder(const std::optional<Device>& holder) {
  std::vector<Observer> observers;
  {
    std::lock_guard guard(lock_);
    if (holder_ == holder) return;
    holder_ = holder;
    for (const auto& [token, observer] : observers_) observers.push_back(observer);
  }
  log("link: authority: control " + (holder ? "given to " + escapeForLog(holder->name) : std::string("released")));
  for (const auto& observer : observers) observer(holder);
}

void LinkAuthority::control(const std::string& want, const Device& device) {
  send(Json{{"type", "control"}, {"id", randomUUID()}, {"device", device.json()}, {"want", want}});
}

void LinkAuthority::session(const std::string& event, const Device& device) {
  send(Json{{"type", "session"}, {"event", event}, {"device", device.json()}});
}

void LinkAuthority::activity(const Device& device, double now) {
  {
    std::lock_guard guard(lock_);
    auto it = lastActivity_.find(device.id);
    if (it != lastActivity_.end() && now - it->second < 1) return;
    if (lastActivity_.size() > 256) lastActivity_.clear();
    lastActivity_[device.id] = now;
  }
  send(Json{{"type", "activity"}, {"device", device.json()}});
}

int LinkAuthority::observe(Observer observer) {
  std::lock_guard guard(lock_);
  observers_[++nextObserver_] = std::move(observer);
  return nextObserver_;
}

void LinkAuthority::unobserve(int token) {
  std::lock_guard guard(lock_);
  observers_.erase(token);
}

std::optional<LinkAuthority::Refusal> LinkAuthority::admitInput(const Device& from) const {
  std::lock_guard guard(lock_);
  if (!holder_) return Refusal{409, "no-control", "the authority gave control to nobody"};
  if (holder_->id == from.id) return std::nullopt;
  return Refusal{409, "controlled-elsewhere", holder_->name + " controls the screen"};
}

bool LinkAuthority::send(const Json& object) {
  std::shared_ptr<Host> host;
  {
    std::lock_guard guard(lock_);
    host = host_;
  }
  if (!host) return false;
  host->push(JsonWriter::compact(object) + "\n");
  return true;
}

}  // namespace kelo
