#include "base/async/SerialExecutor.h"

#include "base/async/SerialQueue.h"

namespace kelo {
namespace {

thread_local const SerialExecutor* currentExecutor = nullptr;

}  // namespace

std::shared_ptr<SerialExecutor> SerialExecutor::make(std::string name) {
  return make(std::move(name), ExecutorPool::shared());
}

std::shared_ptr<SerialExecutor> SerialExecutor::make(std::string name, ExecutorPool& pool) {
  return std::make_shared<SerialExecutor>(Token{}, std::move(name), pool);
}

void SerialExecutor::async(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    if (!scheduled_) scheduled_ = schedule = true;
  }
  if (schedule) pool_.schedule(shared_from_this());
}

void SerialExecutor::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  postAndWait([this](std::function<void()> item) { async(std::move(item)); }, work);
}

bool SerialExecutor::isCurrent() const { return currentExecutor == this; }

bool SerialExecutor::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(work_);
  }
  const SerialExecutor* outer = currentExecutor;
  currentExecutor = this;
  for (auto& work : batch) work();
  currentExecutor = outer;
  std::lock_guard lock(mutex_);
  if (work_.empty()) {
    scheduled_ = false;
    return false;
  }
  return true;
}

ExecutorPool::ExecutorPool(std::string name, size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      setThreadName(name);
      run();
    });
  }
}

ExecutorPool::~ExecutorPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

ExecutorPool& ExecutorPool::shared() {
  // Never destroyed: executors may still hand work to it while the process exits.
  static ExecutorPool* pool = new ExecutorPool("kelo-exec", 4);
  return *pool;
}

void ExecutorPool::schedule(std::shared_ptr<SerialExecutor> executor) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(executor));
  }
  wake_.notify_one();
}

void ExecutorPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;
    auto executor = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    // One batch per turn, then to the back of the line, so a busy executor cannot starve
    // the others.
    bool more = executor->drain();
    // Let go outside the lock: the last reference may run destructors that queue work.
    if (!more) executor.reset();
    lock.lock();
    if (more) {
      ready_.push_back(std::move(executor));
      wake_.notify_one();
    }
  }
}

}  // namespace kelo
