#pragma once

#include "base/async/Clock.h"
#include "base/system/Environment.h"
#include "base/async/ReadinessWatcher.h"
#include "base/async/SerialExecutor.h"
#include "server/terminal/OutputRing.h"
#include "server/terminal/TerminalChild.h"
#include "server/terminal/TerminalEnd.h"
#include "server/terminal/TerminalSink.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo {

// One pseudo-terminal running the user's login shell (or a given command). It outlives its
// viewers: a sink attaches, leaves, and a later one is brought up to date from the last MiB of
// output. Reading and exit handling run on the session's executor, writes on its input
// executor; neither costs a thread of its own.
class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  using Attached = TerminalAttached;

  struct SpawnError : std::runtime_error {
    using std::runtime_error::runtime_error;
    std::string description() const { return what(); }
  };

  struct Device {
    std::string id;
    std::string name;
  };

  static constexpr size_t kRingSize = 1'048'576;
  static constexpr size_t kReadSize = 65'536;
  // Reading stops above this sink backlog and starts again at kResumeBacklog or less.
  static constexpr int64_t kPauseBacklog = 1'048'576;
  static constexpr int64_t kResumeBacklog = 524'288;

  // Spawns the child; fails with SpawnError when no pseudo-terminal can be made. Nothing is
  // read and no exit is noticed before start(), so the owner can install onEnd first.
  static std::shared_ptr<TerminalSession> create(std::string id, uint16_t cols, uint16_t rows,
                                                 std::optional<std::string> cwd, std::optional<Device> device,
                                                 std::optional<std::vector<std::string>> command,
                                                 std::optional<Environment> environment,
                                                 Clock& clock = Clock::real());
  ~TerminalSession();
  void start();

  // Called once, on the session's executor, after the session finished.
  void setOnEnd(std::function<void(const std::shared_ptr<TerminalSession>&)> onEnd);

  // Makes `sink` the session's sink and hands it the replay from `since` (or, absent or out of
  // reach, the whole ring with reset). False once the session ended.
  bool attach(const std::shared_ptr<TerminalSink>& sink, std::optional<uint64_t> since);
  void detach(const std::shared_ptr<TerminalSink>& sink);
  void write(std::string bytes);
  void resize(uint16_t cols, uint16_t rows);
  void end(TerminalEnd reason);
  // The sink delivered some backlog.
  void drained();

  nlohmann::ordered_json json() const;
  std::optional<std::string> foregroundCommand() const;

  const std::string& id() const { return id_; }
  pid_t pid() const { return pid_; }
  const std::optional<Device>& device() const { return device_; }
  // Uptime seconds of the session's making.
  double createdAt() const { return createdAt_; }
  uint16_t cols() const;
  uint16_t rows() const;
  uint64_t total() const;
  std::optional<double> detachedSince() const;
  std::optional<TerminalEnd> ended() const;
  bool attached() const;
  // Reading is suspended for back-pressure (asked on the session's executor).
  bool readingPaused() const;

  struct Spawned {
    pid_t pid = -1;
    int master = -1;
  };
  static Spawned spawn(uint16_t cols, uint16_t rows, const std::optional<std::string>& cwd,
                       const std::optional<std::vector<std::string>>& command,
                       const std::optional<Environment>& environment);
  // The shell's environment made from `base` (the service's own by default).
  static Environment environment(const std::string& home, const std::string& shell, const std::string& user);
  static Environment environment(Environment base, const std::string& home, const std::string& shell,
                                 const std::string& user);
  // A UTF-8 locale name for LANG: the system's locale with ".UTF-8" when that locale exists,
  // else "C.UTF-8". The system's locale comes from the environment, else `localeFile`.
  static std::string utf8Locale(const Environment& environment,
                                const std::string& localeFile = "/etc/default/locale");

  struct Token {};
  TerminalSession(Token, std::string id, uint16_t cols, uint16_t rows, std::optional<Device> device, Clock& clock);

 private:
  void readOutput();
  void childExited(int32_t code);
  void finish(TerminalEnd reason);
  bool attachOnQueue(const std::shared_ptr<TerminalSink>& sink, std::optional<uint64_t> since);
  void redraw();
  void pauseReading();
  void resumeReading();
  // Writes what is pending; on a full terminal input, tries again 2 ms later (on inputQueue_).
  void flushInput();
  // Sets the terminal's size unless the session ended; call with lock_ held.
  void applySizeLocked(uint16_t cols, uint16_t rows);

  const std::string id_;
  Clock& clock_;
  const double createdAt_;
  const int64_t createdAtMillis_;
  pid_t pid_ = -1;
  const std::optional<Device> device_;
  std::shared_ptr<SerialExecutor> queue_;
  std::shared_ptr<SerialExecutor> inputQueue_;
  // Keys not yet taken by the terminal, and whether a retry is due; touched only on
  // inputQueue_, which shares its threads with every session, so a full input never holds one.
  std::string pendingInput_;
  bool inputRetryDue_ = false;
  std::shared_ptr<ReadinessWatcher::Watch> readSource_;
  std::shared_ptr<TerminalChild> child_;
  bool readingPaused_ = false;
  // On the queue: an exit noticed before start() waits for it, so the owner has set its end
  // callback and the first sink is attached when the session finishes.
  bool started_ = false;
  std::optional<int32_t> exitBeforeStart_;

  mutable std::mutex lock_;
  // The master descriptor; -1 once closed. Guarded by lock_ so that no size change or
  // foreground query can reach a descriptor number that was closed and reused.
  int master_ = -1;
  OutputRing ring_{kRingSize};
  std::shared_ptr<TerminalSink> sink_;
  uint16_t cols_;
  uint16_t rows_;
  std::optional<double> detachedSince_;
  std::optional<TerminalEnd> ended_;
  // Why end() was asked for, set before the child is signalled: the child's exit that the
  // signal causes may be seen first, and the session still ends for the asked reason.
  std::optional<TerminalEnd> ending_;
  std::function<void(const std::shared_ptr<TerminalSession>&)> onEnd_;
};

}  // namespace kelo
