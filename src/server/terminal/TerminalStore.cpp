#include "server/terminal/TerminalStore.h"

#include "base/text/Encoding.h"
#include "base/Log.h"
#include "server/accounts/RemoteDevices.h"

#include <algorithm>

namespace kelo {

TerminalStore::Full::Full() : std::runtime_error(std::to_string(kMaxSessions) + " terminals are open on this computer") {}

std::shared_ptr<TerminalStore> TerminalStore::make(Clock& clock) {
  return std::make_shared<TerminalStore>(Token{}, clock);
}

TerminalStore& TerminalStore::shared() {
  // Lives as long as the process: sessions' callbacks may reach it until the very end.
  static auto* store = new std::shared_ptr<TerminalStore>(make());
  return **store;
}

TerminalStore::~TerminalStore() { reaper_.cancel(); }

std::shared_ptr<TerminalSession> TerminalStore::session(const std::string& id) const {
  std::lock_guard lock(lock_);
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<TerminalSession>> TerminalStore::all() const {
  std::vector<std::shared_ptr<TerminalSession>> list;
  {
    std::lock_guard lock(lock_);
    for (const auto& [id, session] : sessions_) list.push_back(session);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->createdAt() < b->createdAt(); });
  return list;
}

std::shared_ptr<TerminalSession> TerminalStore::open(uint16_t cols, uint16_t rows, std::optional<std::string> cwd,
                                                     std::optional<TerminalSession::Device> device,
                                                     std::optional<std::vector<std::string>> command,
                                                     std::optional<Environment> environment) {
  {
    std::lock_guard lock(lock_);
    if (sessions_.size() + reserved_ >= kMaxSessions) throw Full();
    ++reserved_;
  }
  std::shared_ptr<TerminalSession> session;
  try {
    session = TerminalSession::create(RemoteDevices::random(12), cols, rows, std::move(cwd), device,
                                      std::move(command), std::move(environment), clock_);
  } catch (...) {
    std::lock_guard lock(lock_);
    --reserved_;
    throw;
  }
  std::weak_ptr<TerminalStore> weak = weak_from_this();
  session->setOnEnd([weak](const std::shared_ptr<TerminalSession>& finished) {
    if (auto self = weak.lock()) self->ended(finished);
  });
  size_t count;
  std::function<void()> onChange;
  {
    std::lock_guard lock(lock_);
    --reserved_;
    sessions_[session->id()] = session;
    startReaperLocked();
    count = sessions_.size();
    onChange = onChange_;
  }
  log("terminal: " + session->id() + " started for " + (device ? escapeForLog(device->name) : "this computer") +
      " (pid " + std::to_string(session->pid()) + ", " + std::to_string(count) + " open)");
  // Stored before it reads or notices an exit, so its end always finds it here.
  session->start();
  if (onChange) onChange();
  return session;
}

void TerminalStore::ended(const std::shared_ptr<TerminalSession>& session) {
  size_t count;
  std::function<void()> onChange;
  {
    std::lock_guard lock(lock_);
    sessions_.erase(session->id());
    count = sessions_.size();
    onChange = onChange_;
  }
  log("terminal: " + session->id() + " ended (" + std::to_string(count) + " open)");
  if (onChange) onChange();
}

void TerminalStore::endAll(TerminalEnd reason) {
  for (const auto& session : all()) session->end(reason);
}

void TerminalStore::setOnChange(std::function<void()> onChange) {
  std::lock_guard lock(lock_);
  onChange_ = std::move(onChange);
}

void TerminalStore::startReaperLocked() {
  if (reaperQueue_) return;
  reaperQueue_ = std::make_unique<SerialQueue>("kelo-desk.term-reaper");
  std::weak_ptr<TerminalStore> weak = weak_from_this();
  reaper_ = Timer::repeating(clock_, *reaperQueue_, clock_.now() + kReaperPeriod, kReaperPeriod, 0, [weak] {
    if (auto self = weak.lock()) self->reap();
  });
}

void TerminalStore::reap() {
  for (const auto& session : all()) {
    double now = clock_.now();
    auto since = session->detachedSince();
    if (since && now - *since > kIdleLimit) {
      log("terminal: " + session->id() + " ends: nobody attached for a day");
      session->end(TerminalEnd::killed());
    }
  }
}

}  // namespace kelo
