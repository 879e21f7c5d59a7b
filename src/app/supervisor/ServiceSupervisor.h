#pragma once

#include "app/supervisor/ChildProcesses.h"
#include "app/startup/LogFile.h"
#include "app/MainLoop.h"
#include "app/supervisor/ServicePolicies.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelo {

// What the supervisor is doing.
struct ServiceState {
  enum class Kind { idle, running, waiting };
  Kind kind = Kind::idle;
  int32_t pid = 0;     // running
  double since = 0;    // running: start time (uptime seconds)
  double until = 0;    // waiting: when the next start is due

  static ServiceState idle() { return {}; }
  static ServiceState running(int32_t pid, double since) { return {Kind::running, pid, since, 0}; }
  static ServiceState waiting(double until) { return {Kind::waiting, 0, 0, until}; }
  bool operator==(const ServiceState&) const = default;
};

// Runs the service as the app's child and keeps it alive: restarts after exits by the back-off
// of RestartPolicy, restarts on request, stops it for good when the app quits. Main thread
// only.
class ServiceSupervisor {
 public:
  ServiceSupervisor(MainLoop& loop, ChildProcesses& children, std::string executable, std::string socketPath,
                    const LogFile& log, std::function<Environment()> environment = processEnvironment);
  ~ServiceSupervisor();
  ServiceSupervisor(const ServiceSupervisor&) = delete;
  ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

  void start();
  void restart(const std::string& reason, bool userAsked);
  // Stops the child for good, blocking at most `timeout` seconds before it kills it.
  void shutdown(double timeout);

  const ServiceState& state() const { return state_; }
  const std::optional<std::string>& lastExit() const { return lastExit_; }
  double startedAt() const { return startedAt_; }
  const RestartPolicy& policy() const { return policy_; }
  std::function<void()> onChange;

  // The child's arguments.
  std::vector<std::string> arguments() const;
  // The child's environment: the app's, plus KELO_LINK_TRACE beside the log when unset.
  Environment childEnvironment() const;

 private:
  struct Child {
    uint64_t serial;
    pid_t pid;
  };
  struct Stop {
    uint64_t serial;
    std::function<void()> then;
  };

  void exited(uint64_t serial, int status, bool signalled);
  void schedule(double seconds);
  void terminate(std::function<void()> then);
  void setState(ServiceState state);
  void closeStdin();
  void cancelTimer();

  MainLoop& loop_;
  ChildProcesses& children_;
  std::string executable_;
  std::string socketPath_;
  const LogFile& log_;
  std::function<Environment()> environment_;

  ServiceState state_;
  std::optional<std::string> lastExit_;
  RestartPolicy policy_;
  std::optional<Child> process_;
  int stdinWrite_ = -1;
  double startedAt_;
  std::optional<TimerId> restartTimer_;
  std::optional<Stop> stopping_;
  bool shuttingDown_ = false;
  uint64_t nextSerial_ = 1;
  // Callbacks from timers and the child's end hold this weakly: "if the supervisor still exists".
  std::shared_ptr<ServiceSupervisor*> self_;
};

}  // namespace kelo
