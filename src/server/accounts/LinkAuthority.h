#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "base/async/Timer.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// In authority mode an outside process on this computer, the authority host, decides who
// may use the link and who controls the screen. It reads a stream of JSON lines (admission
// requests, control requests, sessions, activity) from GET /link/authority, answers
// admissions with POST /link/authority/answer and names the holder with POST /link/control.
// Owned by a shared_ptr: the answer timeouts hold it weakly.
class LinkAuthority : public std::enable_shared_from_this<LinkAuthority> {
 public:
  struct Device {
    std::string id;  // never empty
    std::string name;
    // An object whose "id" is a non-empty string; "name" when it is a string, else the id.
    static std::optional<Device> from(const Json& value);
    Json json() const;
    bool operator==(const Device&) const = default;
  };

  struct Decision {
    bool accepted = false;
    std::string principalJSON;  // accept: the principal, compact with sorted keys
    Device device;              // accept
    std::string code;           // deny: "unauthorized", "rate-limited" or "busy"
    std::string message;        // deny
    static Decision accept(std::string principalJSON, Device device);
    static Decision deny(std::string code, std::string message);
  };

  // The attached host's outgoing lines, each a JSON object and a line feed.
  class Host {
   public:
    void push(std::string line);
    // Waits until a line is queued, the host is gone or `deadline` (uptime seconds on
    // `clock`) passes, then hands over every queued line (possibly none).
    std::vector<std::string> take(Clock& clock, double deadline);
    bool gone() const;

   private:
    friend class LinkAuthority;
    void markGone();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::string> lines_;
    bool gone_ = false;
  };

  // Why input from a device is refused.
  struct Refusal {
    int status;
    std::string code;
    std::string message;
  };

  using Done = std::function<void(const Decision&)>;
  using Observer = std::function<void(const std::optional<Device>&)>;

  static constexpr double serviceTimeout = 3;

  explicit LinkAuthority(Clock& clock, double timeout = serviceTimeout);
  ~LinkAuthority();
  LinkAuthority(const LinkAuthority&) = delete;
  LinkAuthority& operator=(const LinkAuthority&) = delete;

  // The authority of a service in authority mode; none otherwise.
  static std::shared_ptr<LinkAuthority> current();
  static void setCurrent(std::shared_ptr<LinkAuthority> authority);

  // A new host when none is attached, else none.
  std::shared_ptr<Host> attach();
  // Ends `host` when it is the attached one: waiting requests are denied, the holder cleared.
  void detach(const std::shared_ptr<Host>& host);

  // Asks the host about a hello's credential; `done` is called exactly once, later or at once.
  void authorize(const std::string& credential, const Json& device, const std::optional<std::string>& source,
                 Done done);
  // The body of POST /link/authority/answer. Throws HTTPError 400 or 404.
  void answer(const Json& body);
  // The completion of a waiting request, taken out with its timeout cancelled; none when the
  // request is unknown or finished.
  Done takePending(const std::string& id);

  std::optional<Device> holder() const;
  void setHolder(const std::optional<Device>& holder);
  void control(const std::string& want, const Device& device);
  void session(const std::string& event, const Device& device);
  // At most one line a second per device; `now` in uptime seconds.
  void activity(const Device& device, double now);
  int observe(Observer observer);
  void unobserve(int token);
  std::optional<Refusal> admitInput(const Device& from) const;
  // True when a host was attached and the line was queued for it.
  bool send(const Json& object);

  Clock& clock() const { return clock_; }
  double timeout() const { return timeout_; }

 private:
  struct Pending {
    Timer timeout;
    Done done;
  };

  Clock& clock_;
  const double timeout_;
  mutable std::mutex lock_;
  std::shared_ptr<Host> host_;
  std::map<std::string, Pending> pending_;
  std::optional<Device> holder_;
  std::map<std::string, double> lastActivity_;
  std::map<int, Observer> observers_;
  int nextObserver_ = 0;
};

}  // namespace kelo
