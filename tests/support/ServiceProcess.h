#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelo {

// A kelo-desk process started by a test, with its standard input on a pipe that the test
// holds and its standard error collected. The destructor kills a process still running.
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

  void closeStdin();
  void signal(int signal);

  // Reads standard error to its end and waits: the exit status, or 128 plus the signal
  // number that ended the process.
  int wait();

  // The messages logged so far, each without its "<name>[<pid>]: " prefix.
  std::vector<std::string> messages() const;

  pid_t pid() const { return pid_; }

 private:
  bool readMore(int silenceMillis = 30'000);

  pid_t pid_ = -1;
  int stdinFD_ = -1;
  int stderrFD_ = -1;
  std::string stderr_;
  size_t scanned_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace kelo
