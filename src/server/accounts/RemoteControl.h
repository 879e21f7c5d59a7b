#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "server/accounts/RemoteDevice.h"
#include "server/host/http/HTTPError.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

// Who controls the screen: at most one paired device. Admits or refuses input by sender,
// gives control back after 600 s without input from the holder, releases buttons the
// previous holder left pressed, and announces every change.
class RemoteControl {
 public:
  struct Holder {
    std::string id;
    std::string name;
    int64_t since = 0;  // milliseconds since 1970
    bool operator==(const Holder&) const = default;
  };

  using Observer = std::function<void(const std::optional<Holder>&)>;

  static constexpr double defaultIdle = 600;

  explicit RemoteControl(Clock& clock, double idle = defaultIdle);
  ~RemoteControl();
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  // The process's registry: real clock, 600 s idle limit, buttons released through the
  // shared held-button registry.
  static RemoteControl& shared();

  std::optional<Holder> holder() const;
  Json json() const;
  int observe(Observer observer);
  void unobserve(int token);
  void take(const RemoteDevice& device);
  void release(const RemoteDevice& device);
  bool releaseAny(const std::string& why);
  void deviceRemoved(const std::string& id);
  // Throws the refusal when `from` (none: a local client) may not drive the screen now.
  void admitInput(const RemoteDevice* from);
  void checkIdle();
  // The work of POST /control: `remote` is the requesting paired device (none for a local
  // client), `body` the request body. Returns the reply; throws 404 or 400.
  Json control(const RemoteDevice* remote, std::string_view body);

  static HTTPError elsewhere(const Holder& holder);
  static std::string eventLine(const Json& control);
  static Json json(const std::optional<Holder>& holder);

  // Set by the owner before use; called after every change, outside the lock.
  void setOnChange(Observer onChange);
  // Releases every held button with a reason; the shared registry's by default.
  void setLiftHeldButtons(std::function<void(const std::string& reason)> lift);
  // Posts an event-feed line; none drops the line (no screen-state tracker).
  void setPostEvent(std::function<void(const std::string& line)> post);

 private:
  void changed(const std::optional<Holder>& now, const std::optional<Holder>& previous,
               const std::string& reason);
  // Both hand out the replaced check, to be cancelled after the lock is released: cancelling
  // waits for a running check, which needs the lock.
  Timer armIdleLocked();
  Timer disarmLocked();

  Clock& clock_;
  const double idle_;
  SerialQueue queue_;
  mutable std::mutex lock_;
  std::optional<Holder> holder_;
  double lastActivity_ = -1e300;  // uptime seconds; the distant past at start
  Timer idleTimer_;
  Observer onChange_;
  std::map<int, Observer> observers_;
  int nextObserver_ = 0;
  std::function<void(const std::string&)> liftHeldButtons_;
  std::function<void(const std::string&)> postEvent_;
};

}  // namespace kelo
