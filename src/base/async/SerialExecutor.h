#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo {

class ExecutorPool;

// Work run one item at a time, in order, on a thread borrowed from a shared pool, so that
// many serial queues (one per terminal session, say) cost no thread each. Shared by
// reference: queued work keeps the executor alive until it ran.
class SerialExecutor : public std::enable_shared_from_this<SerialExecutor> {
 public:
  // An executor on the process's shared pool.
  static std::shared_ptr<SerialExecutor> make(std::string name);
  static std::shared_ptr<SerialExecutor> make(std::string name, ExecutorPool& pool);

  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void async(std::function<void()> work);
  // Runs `work` on the executor and waits for it; runs it inline when called from the executor.
  void sync(const std::function<void()>& work);
  // Whether the calling thread is running this executor's work.
  bool isCurrent() const;
  const std::string& name() const { return name_; }

  struct Token {};
  SerialExecutor(Token, std::string name, ExecutorPool& pool) : name_(std::move(name)), pool_(pool) {}

 private:
  friend class ExecutorPool;
  // Runs the work queued so far; answers whether more arrived meanwhile.
  bool drain();

  std::string name_;
  ExecutorPool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  bool scheduled_ = false;
};

// A few threads that run serial executors whose turn has come.
class ExecutorPool {
 public:
  ExecutorPool(std::string name, size_t threads);
  // Finishes the executors already scheduled, then joins the threads.
  ~ExecutorPool();
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  // The process's pool (four threads "kelo-exec"), made on first use.
  static ExecutorPool& shared();

 private:
  friend class SerialExecutor;
  void schedule(std::shared_ptr<SerialExecutor> executor);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<SerialExecutor>> ready_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelo
