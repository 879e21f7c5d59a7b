#include "server/terminal/LinkTerminalSink.h"

#include "server/terminal/LinkTerminal.h"

namespace kelo {

LinkTerminalSink::LinkTerminalSink(std::shared_ptr<LinkDuplex> duplex, std::weak_ptr<TerminalSession> terminal)
    : duplex_(std::move(duplex)), terminal_(std::move(terminal)) {}

void LinkTerminalSink::push(Out out) {
  {
    std::lock_guard lock(outboxMutex_);
    if (outboxFinished_) return;
    outbox_.push_back(std::move(out));
  }
  outboxReady_.notify_all();
}

void LinkTerminalSink::finishOutbox() {
  {
    std::lock_guard lock(outboxMutex_);
    outboxFinished_ = true;
  }
  outboxReady_.notify_all();
}

void LinkTerminalSink::terminalAttached(const TerminalAttached& attached) {
  auto session = terminal_.lock();
  nlohmann::ordered_json message{{"t", "attached"},
                                 {"session", session ? session->id() : std::string()},
                                 {"offset", attached.offset},
                                 {"reset", attached.reset},
                                 {"cols", session ? session->cols() : 0},
                                 {"rows", session ? session->rows() : 0}};
  push({DuplexMessage::text(LinkTerminal::dump(message)), 0});
  std::string_view replay = attached.replay;
  for (size_t at = 0; at < replay.size(); at += kChunk) {
    auto piece = replay.substr(at, kChunk);
    {
      std::lock_guard lock(lock_);
      backlogBytes_ += static_cast<int64_t>(piece.size());
    }
    push({DuplexMessage::binary(std::string(piece)), piece.size()});
  }
}

void LinkTerminalSink::terminalOutput(std::string_view bytes) {
  {
    std::lock_guard lock(lock_);
    backlogBytes_ += static_cast<int64_t>(bytes.size());
  }
  push({DuplexMessage::binary(std::string(bytes)), bytes.size()});
}

std::string LinkTerminalSink::endMessage(const TerminalEnd& reason) {
  nlohmann::ordered_json message;
  if (reason.kind == TerminalEnd::Kind::exited) {
    message = {{"t", "exit"}, {"reason", "exit"}, {"code", reason.code}};
  } else {
    message = {{"t", "detached"}, {"reason", reason.name()}};
  }
  return LinkTerminal::dump(message);
}

void LinkTerminalSink::terminalEnded(const TerminalEnd& reason) {
  {
    std::lock_guard lock(lock_);
    if (std::exchange(over_, true)) return;
  }
  push({DuplexMessage::text(endMessage(reason)), 0});
  push({std::nullopt, 0});
  finishOutbox();
}

int64_t LinkTerminalSink::backlog() const {
  std::lock_guard lock(lock_);
  return backlogBytes_;
}

void LinkTerminalSink::run() {
  for (;;) {
    Out out;
    {
      std::unique_lock lock(outboxMutex_);
      outboxReady_.wait(lock, [&] { return !outbox_.empty() || outboxFinished_; });
      if (outbox_.empty()) return;
      out = std::move(outbox_.front());
      outbox_.pop_front();
    }
    if (!out.message) {
      try {
        duplex_->finish();
      } catch (const std::exception&) {
      }
      return;
    }
    try {
      duplex_->send(*out.message);
    } catch (const std::exception&) {
      return;
    }
    if (out.bytes > 0) {
      {
        std::lock_guard lock(lock_);
        backlogBytes_ -= static_cast<int64_t>(out.bytes);
      }
      if (auto session = terminal_.lock()) session->drained();
    }
  }
}

void LinkTerminalSink::readInput() {
  for (;;) {
    std::optional<DuplexMessage> message;
    try {
      message = duplex_->recv();
    } catch (const std::exception&) {
      return;
    }
    if (!message) return;
    if (auto* binary = std::get_if<DuplexMessage::Binary>(&message->value)) {
      if (binary->bytes.empty()) continue;
      if (auto session = terminal_.lock()) session->write(std::move(binary->bytes));
    } else if (auto* text = std::get_if<DuplexMessage::Text>(&message->value)) {
      auto size = LinkTerminal::parseResize(text->text);
      if (!size) continue;
      if (auto session = terminal_.lock()) session->resize(size->first, size->second);
    } else {
      return;
    }
  }
}

}  // namespace kelo
