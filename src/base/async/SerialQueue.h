#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelo {

// A named thread that runs submitted work one item at a time, in order.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  // Runs what is already queued, then joins the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);
  // Runs `work` on the queue and waits for it; runs it inline when called from the queue.
  void sync(const std::function<void()>& work);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& name() const { return name_; }

 private:
  // Shared with the thread, which may outlive the queue: a queue destroyed by its own work
  // detaches the thread, and that thread still finishes the queued work and looks for more.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::string name_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// Hands `work` to `post` (which runs it elsewhere) and blocks until it has run.
void postAndWait(const std::function<void(std::function<void()>)>& post, const std::function<void()>& work);

// Names the calling thread (the kernel keeps the first 15 bytes).
void setThreadName(const std::string& name);

}  // namespace kelo
