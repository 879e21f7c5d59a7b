#pragma once

#include "app/MainLoop.h"
#include "app/status/RemoteStatus.h"
#include "app/status/ServiceEvents.h"
#include "app/status/ServiceStatus.h"
#include "base/async/SerialQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelo {

// Polls the service every 5 s (GET /status, then GET /remote when that was a JSON object) on
// its own queue, at most one poll at a time, and hands the results to the main thread. While
// the service's event feed is held and nothing can change unannounced (the service fine, both
// permissions granted, no automation, remote access off, nobody asking for polls), it stops
// polling and polls again on each event and when the feed ends: an idle app stays asleep.
class StatusMonitor {
 public:
  static constexpr double interval = 5;
  static constexpr double pollTimeout = 2;
  static constexpr double permissionTimeout = 3;

  StatusMonitor(MainLoop& loop, std::string socketPath);
  ~StatusMonitor();
  StatusMonitor(const StatusMonitor&) = delete;
  StatusMonitor& operator=(const StatusMonitor&) = delete;

  void start();
  // Polls now unless a poll is under way (then the request is dropped, not queued).
  void refresh();
  // POST /permissions/request; its outcome shows in the next poll.
  void requestPermissions();

  const std::optional<ServiceStatus>& latest() const { return latest_; }
  const std::optional<RemoteStatus>& remote() const { return remote_; }
  bool inFlight() const { return inFlight_; }
  std::function<void(const std::optional<ServiceStatus>&)> onUpdate;
  // True while someone needs the status every 5 s whatever the feed says.
  std::function<bool()> keepPolling;
  // Whether the 5 s polls are paused for the event feed.
  bool quiet() const;
  bool polling() const { return timer_.has_value(); }
  bool feedHeld() const { return events_.held(); }
  // Polls again every 5 s should `keepPolling` have turned true while the polls paused.
  void resume() { schedule(); }

  // One poll's exchanges, as run on the queue.
  static std::pair<std::optional<ServiceStatus>, std::optional<RemoteStatus>> poll(const std::string& socketPath);

 private:
  void refreshForNews();
  void tick();
  void schedule();
  void received();

  MainLoop& loop_;
  std::string socketPath_;
  std::optional<ServiceStatus> latest_;
  std::optional<RemoteStatus> remote_;
  bool inFlight_ = false;
  bool again_ = false;  // a refresh asked for while one was in flight
  bool started_ = false;
  std::optional<TimerId> timer_;
  bool feedTried_ = false;  // once per run of the service
  ServiceEvents events_;
  std::shared_ptr<StatusMonitor*> self_;
  // Last member: destroyed first, so queued work ends before the rest goes.
  SerialQueue queue_{"kelo-desk-app.status"};
};

// The service's /remote/* actions off the main thread; each answers the remote status
// document, handed to `done` on the main thread (absent when the call failed).
namespace RemoteCalls {
void call(MainLoop& loop, const std::string& socketPath, const std::string& method, const std::string& path,
          const std::optional<Json>& body, std::function<void(std::optional<RemoteStatus>)> done);
// Waits until every call made so far has handed its result to its loop: whoever ends a loop
// before the process ends calls it first.
void flush();
// The request body: the object compact, else "{}" for POST, else none.
std::optional<std::string> bodyFor(const std::string& method, const std::optional<Json>& body);
}  // namespace RemoteCalls

}  // namespace kelo
