#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo {

// A kelo-desk process started by a test, with its standard input on a pipe that the test
// holds and its standard error collected. A thread drains standard error the whole time, so a
// chatty process (a sanitizer's reports among them) never blocks on a full pipe while the test
// talks to it. The destructor kills a process still running; in a ThreadSanitizer build it
// fails the test when the process reported a race.
class ServiceProcess {
 public:
  // `arguments` follow the program path; `environment` ("NAME=value" each) is added to the
  // test's own, replacing a variable of the same name.
  ServiceProcess(const std::string& binary, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Reads standard error until a line that contains `text`; false when the output ended
  // first, or when the process stayed silent for `silenceMillis` (a guard against a hanging
  // test, not a measure of speed).
  bool waitForLine(const std::string& text, int silenceMillis = 30'000);
  // The same for lines that come in no set order (said by different threads): true once each
  // text has been in a line read from here on.
  bool waitForLines(const std::vector<std::string>& texts, int silenceMillis = 30'000);

  void closeStdin();
  void signal(int signal);

  // Reads standard error to its end and waits: the exit status, or 128 plus the signal
  // number that ended the process.
  int wait();

  // The messages logged so far, each without its "<name>[<pid>]: " prefix.
  std::vector<std::string> messages() const;

  pid_t pid() const { return pid_; }

 private:
  void drain();

  pid_t pid_ = -1;
  int stdinFD_ = -1;
  int stderrFD_ = -1;
  int wakeFDs_[2] = {-1, -1};
  std::thread drainer_;
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::string stderr_;  // guarded by mutex_, as is ended_
  bool ended_ = false;
  size_t scanned_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace kelo
