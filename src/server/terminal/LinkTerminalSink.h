#pragma once

#include "server/remote/calls/LinkCall.h"
#include "server/terminal/TerminalSession.h"
#include "server/terminal/TerminalSink.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace kelo {

// The sink of one terminal channel: queues what goes to the device and counts the output
// bytes not yet sent, so that the session pauses its reading while the device lags.
class LinkTerminalSink final : public TerminalSink {
 public:
  static constexpr size_t kChunk = 65'536;

  LinkTerminalSink(std::shared_ptr<LinkDuplex> duplex, std::weak_ptr<TerminalSession> terminal);

  void terminalAttached(const TerminalAttached& attached) override;
  void terminalOutput(std::string_view bytes) override;
  void terminalEnded(const TerminalEnd& reason) override;
  int64_t backlog() const override;

  // Sends the outbox to the device until its end entry or until the outbox is finished and
  // empty; returns early when a send fails.
  void run();
  // Hands the device's keys and sizes to the session until the channel ends.
  void readInput();
  // No more entries: run() stops after what is queued.
  void finishOutbox();

  // The JSON of an end message.
  static std::string endMessage(const TerminalEnd& reason);

 private:
  struct Out {
    std::optional<DuplexMessage> message;
    // Output bytes the message carries; 0 for text.
    size_t bytes = 0;
  };
  void push(Out out);

  std::shared_ptr<LinkDuplex> duplex_;
  std::weak_ptr<TerminalSession> terminal_;

  std::mutex outboxMutex_;
  std::condition_variable outboxReady_;
  std::deque<Out> outbox_;
  bool outboxFinished_ = false;

  mutable std::mutex lock_;
  int64_t backlogBytes_ = 0;
  bool over_ = false;
};

}  // namespace kelo
