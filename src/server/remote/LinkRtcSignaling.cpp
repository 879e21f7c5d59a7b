#include "server/remote/LinkRtcSignaling.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kelo::LinkRtcSignaling {

namespace {

std::mutex handlerLock;
Answer handler;

// Shared with the handler, which may answer after the caller gave up.
struct Slot {
  std::mutex lock;
  std::condition_variable ready;
  bool done = false;
  std::optional<std::string> answer;
  std::exception_ptr failure;
};

}  // namespace

void setAnswer(Answer answer) {
  std::lock_guard lock(handlerLock);
  handler = std::move(answer);
}

Answer answer() {
  std::lock_guard lock(handlerLock);
  return handler;
}

std::string answerBlocking(const std::string& offer, const std::optional<std::string>& sourceIp, Clock& clock) {
  Answer call = answer();
  if (!call) throw Failure(404, "kk Link's WebRTC is not running");
  auto slot = std::make_shared<Slot>();
  double deadline = clock.now() + answerTimeout;
  call(offer, sourceIp, [slot](std::optional<std::string> answer, std::exception_ptr failure) {
    std::lock_guard lock(slot->lock);
    if (slot->done) return;
    slot->done = true;
    slot->answer = std::move(answer);
    slot->failure = failure;
    slot->ready.notify_all();
  });
  std::unique_lock lock(slot->lock);
  if (!clock.waitUntil(lock, slot->ready, deadline, [&] { return slot->done; })) {
    slot->done = true;  // a late answer is dropped
    throw Failure(504, "no answer");
  }
  if (slot->failure) std::rethrow_exception(slot->failure);
  if (!slot->answer) throw Failure(504, "no answer");
  return *slot->answer;
}

}  // namespace kelo::LinkRtcSignaling
