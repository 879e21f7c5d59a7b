#pragma once

#include "base/async/SerialExecutor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kelo {

// One epoll thread that watches descriptors for readability and runs each watch's handler on
// its serial executor, again and again while the descriptor stays readable (like a
// read-readiness source). A process descriptor (pidfd) becomes readable when its process ends.
class ReadinessWatcher {
 public:
  class Watch;

  ReadinessWatcher();
  ~ReadinessWatcher();
  ReadinessWatcher(const ReadinessWatcher&) = delete;
  ReadinessWatcher& operator=(const ReadinessWatcher&) = delete;

  // The process's watcher (thread "kelo-readiness"), made on first use.
  static ReadinessWatcher& shared();

  // Starts watching `fd`; the descriptor must stay open until the watch is cancelled.
  std::shared_ptr<Watch> watch(int fd, std::shared_ptr<SerialExecutor> executor,
                               std::function<void()> handler);

  // suspend, resume and cancel are meant to be called on the watch's executor, between
  // handler runs; a handler already handed to the executor does not run after them.
  class Watch : public std::enable_shared_from_this<Watch> {
   public:
    void suspend();
    void resume();
    // Stops watching for good; the descriptor may be closed once this returns.
    void cancel();
    bool cancelled() const;

    struct Token {};
    Watch(Token, ReadinessWatcher& owner, uint64_t id, int fd, std::shared_ptr<SerialExecutor> executor,
          std::function<void()> handler);

   private:
    friend class ReadinessWatcher;
    void fired();
    void runHandler();
    void arm();

    ReadinessWatcher& owner_;
    uint64_t id_;
    int fd_;
    std::shared_ptr<SerialExecutor> executor_;
    std::function<void()> handler_;
    mutable std::mutex mutex_;
    bool suspended_ = false;
    bool cancelled_ = false;
    // A readiness was handed to the executor and has not run yet.
    bool pending_ = false;
  };

 private:
  void run();
  void remove(uint64_t id, int fd);

  int epoll_ = -1;
  int wakeFd_ = -1;
  std::mutex mutex_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::weak_ptr<Watch>> watches_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelo
