#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "platform/InputWatch.h"
#include "server/input/InputElsewhereCore.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

// The local-user watch: watches the desktop's input stream while the service may read it,
// announces a person's activity on the event feed, and makes remote input wait for them.
class InputElsewhereWatch : public std::enable_shared_from_this<InputElsewhereWatch> {
 public:
  static constexpr double recheck = 3;

  // `trusted` says whether the desktop lets this process watch input; `me` is this process's
  // id, whose own posted events are not a person's.
  static std::shared_ptr<InputElsewhereWatch> create(platform::InputWatchSource& source,
                                                     Clock& clock, std::function<bool()> trusted,
                                                     int32_t me);
  ~InputElsewhereWatch();

  // Starts the recheck timer (the first check at once) and becomes the current watch; a
  // second start does nothing.
  void start();
  // Stops the timer, removes the watch and clears the current watch if it is this one.
  void stop();

  // The refusal to answer instead of injecting remote input of this type, or none.
  std::optional<HTTPError> yieldRefusal(std::string_view type);

  static std::shared_ptr<InputElsewhereWatch> current();

  // For the status reply: the latest sighting with its application, or null.
  Json latestJson() const;
  bool watching() const;

  // Posts an event-feed line; none drops it (no screen-state tracker).
  void setPostEvent(std::function<void(const std::string& line)> post);

  // The permission recheck (the timer runs it on the queue "input-elsewhere").
  void check();
  // One event from the source.
  void handle(const platform::LocalInputEvent& event);
  // Returns once the reports queued so far have been posted.
  void waitForReports();

 private:
  InputElsewhereWatch(platform::InputWatchSource& source, Clock& clock,
                      std::function<bool()> trusted, int32_t me);
  void report(const InputSighting& sighting);

  platform::InputWatchSource& source_;
  Clock& clock_;
  std::function<bool()> trusted_;
  InputElsewhereCore core_;
  SerialQueue queue_;
  mutable std::mutex lock_;
  Timer timer_;
  std::function<void(const std::string&)> postEvent_;
  InputAppCache apps_;  // only on the queue
};

}  // namespace kelo
