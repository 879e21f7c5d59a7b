#pragma once

#include "base/text/Json.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// kelo-fake-signal as a child of the test: lines to its standard input, its JSON lines read
// back, killed by pid when the test is done.
class FakeSignal {
 public:
  // `binary`: the tool's path; `args` follow it.
  FakeSignal(const std::string& binary, std::vector<std::string> args);
  ~FakeSignal();
  FakeSignal(const FakeSignal&) = delete;
  FakeSignal& operator=(const FakeSignal&) = delete;

  void send(const std::string& line);
  // The next line whose "event" is `event`, skipping others; none after 10 s of silence.
  std::optional<Json> next(const std::string& event);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace kelo
