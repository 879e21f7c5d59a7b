#pragma once

#include "platform/InputWatch.h"

#include <map>
#include <mutex>

namespace kelo::platform {

// The virtual desktop's local user: tests and scenes inject "hardware" or "another process"
// input, which reaches the installed handler on the injecting thread.
class VirtualInputWatch final : public InputWatchSource {
 public:
  bool install(Handler handler) override;
  void remove() override;
  bool installed() const override;
  std::optional<InputApp> application(int32_t pid) const override;

  // Simulated local input; dropped while nothing is installed.
  void inject(int type, int64_t sourcePid);
  void setApplication(int32_t pid, InputApp app);
  // Makes the next installs fail, as a desktop that refuses the watch does.
  void setRefuse(bool refuse);

 private:
  mutable std::mutex mutex_;
  // Held while a handler runs, so remove() returns only once no delivery is in progress.
  std::mutex delivery_;
  Handler handler_;
  bool refuse_ = false;
  std::map<int32_t, InputApp> apps_;
};

}  // namespace kelo::platform
