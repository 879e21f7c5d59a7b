#include "server/terminal/TerminalSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace kelo {
namespace {

uint16_t atLeastTwo(uint16_t value) { return std::max<uint16_t>(value, 2); }

void setWindowSize(int master, uint16_t cols, uint16_t rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  ::ioctl(master, TIOCSWINSZ, &size);
}

}  // namespace

TerminalSession::TerminalSession(Token, std::string id, uint16_t cols, uint16_t rows, std::optional<Device> device,
                                 Clock& clock)
    : id_(std::move(id)),
      clock_(clock),
      createdAt_(clock.now()),
      createdAtMillis_(clock.wallMillis()),
      device_(std::move(device)),
      cols_(atLeastTwo(cols)),
      rows_(atLeastTwo(rows)),
      detachedSince_(createdAt_) {}

std::shared_ptr<TerminalSession> TerminalSession::create(std::string id, uint16_t cols, uint16_t rows,
                                                         std::optional<std::string> cwd, std::optional<Device> device,
                                                         std::optional<std::vector<std::string>> command,
                                                         std::optional<Environment> environment, Clock& clock) {
  auto session = std::make_shared<TerminalSession>(Token{}, std::move(id), cols, rows, std::move(device), clock);
  session->queue_ = SerialExecutor::make("kelo-desk.term." + session->id_);
  session->inputQueue_ = SerialExecutor::make("kelo-desk.term-input." + session->id_);
  Spawned spawned = spawn(session->cols_, session->rows_, cwd, command, environment);
  session->pid_ = spawned.pid;
  session->master_ = spawned.master;
  std::weak_ptr<TerminalSession> weak = session;
  try {
    session->child_ = TerminalChild::adopt(spawned.pid, session->queue_, [weak](int32_t code) {
      if (auto self = weak.lock()) self->childExited(code);
    });
  } catch (const std::exception& error) {
    ::kill(spawned.pid, SIGKILL);
    throw SpawnError(std::string("forkpty failed: ") + error.what());
  }
  return session;
}

TerminalSession::~TerminalSession() {
  // Only a session that never finished gets here with its terminal open (an owner that
  // let go without ending it): close it and make sure the child goes too.
  if (readSource_) readSource_->cancel();
  std::lock_guard lock(lock_);
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
    if (child_) {
      child_->dropExitCallback();
      child_->signal(SIGKILL);
    }
  }
}

void TerminalSession::start() {
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  queue_->sync([&] {
    started_ = true;
    {
      std::lock_guard lock(lock_);
      if (!ended_ && master_ >= 0)
        readSource_ = ReadinessWatcher::shared().watch(master_, queue_, [weak] {
          if (auto self = weak.lock()) self->readOutput();
        });
    }
    if (exitBeforeStart_) childExited(*exitBeforeStart_);
  });
}

void TerminalSession::setOnEnd(std::function<void(const std::shared_ptr<TerminalSession>&)> onEnd) {
  std::lock_guard lock(lock_);
  onEnd_ = std::move(onEnd);
}

void TerminalSession::readOutput() {
  char buffer[kReadSize];
  int master;
  {
    std::lock_guard lock(lock_);
    master = master_;
  }
  if (master < 0 || !readSource_) return;
  ssize_t count = ::read(master, buffer, sizeof buffer);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (count <= 0) {
    // End of the terminal (EIO once the last slave closed): the exit handler finishes.
    readSource_->cancel();
    readSource_.reset();
    return;
  }
  std::string_view bytes(buffer, static_cast<size_t>(count));
  std::shared_ptr<TerminalSink> sink;
  {
    std::lock_guard lock(lock_);
    ring_.append(bytes);
    sink = sink_;
  }
  if (!sink) return;
  sink->terminalOutput(bytes);
  if (sink->backlog() > kPauseBacklog) pauseReading();
}

void TerminalSession::pauseReading() {
  if (readingPaused_ || !readSource_) return;
  readingPaused_ = true;
  readSource_->suspend();
}

void TerminalSession::resumeReading() {
  if (!readingPaused_ || !readSource_) return;
  readingPaused_ = false;
  readSource_->resume();
}

void TerminalSession::drained() {
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self || !self->readingPaused_) return;
    std::shared_ptr<TerminalSink> sink;
    {
      std::lock_guard lock(self->lock_);
      sink = self->sink_;
    }
    if (sink && sink->backlog() <= kResumeBacklog) self->resumeReading();
  });
}

bool TerminalSession::attach(const std::shared_ptr<TerminalSink>& sink, std::optional<uint64_t> since) {
  bool attached = false;
  queue_->sync([&] { attached = attachOnQueue(sink, since); });
  return attached;
}

bool TerminalSession::attachOnQueue(const std::shared_ptr<TerminalSink>& sink, std::optional<uint64_t> since) {
  std::shared_ptr<TerminalSink> previous;
  Attached record;
  uint64_t total;
  {
    std::lock_guard lock(lock_);
    if (ended_) return false;
    previous = std::exchange(sink_, sink);
    detachedSince_.reset();
    total = ring_.total();
    uint64_t held = ring_.size();
    if (!since || *since > total || *since < total - held) {
      size_t skip = 0;
      // Older output was dropped, so the ring starts mid-line: begin after its first line
      // feed, when it has one.
      if (total != held) {
        size_t feed = ring_.firstLineFeed();
        if (feed < held) skip = feed + 1;
      }
      record.replay = ring_.last(held - skip);
      record.reset = true;
      record.offset = total - record.replay.size();
    } else {
      record.replay = ring_.last(static_cast<size_t>(total - *since));
      record.reset = false;
      record.offset = *since;
    }
  }
  if (previous && previous != sink) previous->terminalEnded(TerminalEnd::replaced());
  sink->terminalAttached(record);
  if (record.reset && total != 0) redraw();
  if (readingPaused_ && sink->backlog() <= kResumeBacklog) resumeReading();
  return true;
}

void TerminalSession::redraw() {
  uint16_t cols, rows;
  {
    std::lock_guard lock(lock_);
    cols = cols_;
    rows = rows_;
    // A size change makes full-screen programs draw themselves again.
    applySizeLocked(cols, rows < 3 ? rows + 1 : rows - 1);
  }
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  auto queue = queue_;
  clock_.schedule(clock_.now() + 0.05, [weak, queue, cols, rows] {
    queue->async([weak, cols, rows] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->lock_);
        self->applySizeLocked(cols, rows);
      }
    });
  });
}

void TerminalSession::applySizeLocked(uint16_t cols, uint16_t rows) {
  if (ended_ || master_ < 0) return;
  setWindowSize(master_, cols, rows);
}

void TerminalSession::detach(const std::shared_ptr<TerminalSink>& sink) {
  {
    std::lock_guard lock(lock_);
    if (!sink || sink_ != sink) return;
    sink_.reset();
    detachedSince_ = clock_.now();
  }
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->resumeReading();
  });
}

void TerminalSession::write(std::string bytes) {
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  inputQueue_->async([weak, bytes = std::move(bytes)] {
    auto self = weak.lock();
    if (!self) return;
    self->pendingInput_ += bytes;
    if (!self->inputRetryDue_) self->flushInput();
  });
}

void TerminalSession::flushInput() {
  while (!pendingInput_.empty()) {
    int master;
    {
      std::lock_guard lock(lock_);
      if (ended_ || master_ < 0) {
        pendingInput_.clear();
        return;
      }
      master = master_;
    }
    // The master is closed only on this executor, so it stays open for this write.
    ssize_t count = ::write(master, pendingInput_.data(), pendingInput_.size());
    if (count >= 0) {
      pendingInput_.erase(0, static_cast<size_t>(count));
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      inputRetryDue_ = true;
      std::weak_ptr<TerminalSession> weak = weak_from_this();
      auto queue = inputQueue_;
      clock_.schedule(clock_.now() + 0.002, [weak, queue] {
        queue->async([weak] {
          if (auto self = weak.lock()) {
            self->inputRetryDue_ = false;
            self->flushInput();
          }
        });
      });
      return;
    } else {
      pendingInput_.clear();
      return;
    }
  }
}

void TerminalSession::resize(uint16_t cols, uint16_t rows) {
  std::lock_guard lock(lock_);
  cols_ = atLeastTwo(cols);
  rows_ = atLeastTwo(rows);
  applySizeLocked(cols_, rows_);
}

void TerminalSession::end(TerminalEnd reason) {
  {
    std::lock_guard lock(lock_);
    if (!ending_) ending_ = reason;
  }
  child_->signal(SIGHUP);
  child_->signalLater(clock_, 2.0, SIGKILL);
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  queue_->async([weak, reason] {
    if (auto self = weak.lock()) self->finish(reason);
  });
}

void TerminalSession::childExited(int32_t code) {
  if (!started_) {
    exitBeforeStart_ = code;
    return;
  }
  resumeReading();
  // Output the shell wrote just before it ended is still in the terminal.
  for (int i = 0; i < 64 && readSource_; ++i) {
    int master;
    {
      std::lock_guard lock(lock_);
      master = master_;
    }
    if (master < 0) break;
    pollfd readable{master, POLLIN, 0};
    if (::poll(&readable, 1, 0) <= 0 || !(readable.revents & POLLIN)) break;
    readOutput();
  }
  std::optional<TerminalEnd> asked;
  {
    std::lock_guard lock(lock_);
    asked = ending_;
  }
  finish(asked ? *asked : TerminalEnd::exited(code));
}

void TerminalSession::finish(TerminalEnd reason) {
  std::shared_ptr<TerminalSink> sink;
  std::function<void(const std::shared_ptr<TerminalSession>&)> onEnd;
  {
    std::lock_guard lock(lock_);
    if (ended_) return;
    ended_ = reason;
    sink = std::move(sink_);
    sink_.reset();
    onEnd = onEnd_;
  }
  resumeReading();
  if (readSource_) {
    readSource_->cancel();
    readSource_.reset();
  }
  child_->dropExitCallback();
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  // After the writes queued before: the hang-up reaches the shell once its input is in.
  inputQueue_->async([self = shared_from_this()] {
    std::lock_guard lock(self->lock_);
    if (self->master_ >= 0) {
      ::close(self->master_);
      self->master_ = -1;
    }
  });
  if (sink) sink->terminalEnded(reason);
  if (onEnd) onEnd(shared_from_this());
}

nlohmann::ordered_json TerminalSession::json() const {
  nlohmann::ordered_json out;
  {
    std::lock_guard lock(lock_);
    out["id"] = id_;
    out["createdAt"] = static_cast<double>(createdAtMillis_);
    out["cols"] = cols_;
    out["rows"] = rows_;
    out["attached"] = sink_ != nullptr;
  }
  if (device_) out["device"] = {{"id", device_->id}, {"name", device_->name}};
  if (auto command = foregroundCommand()) out["command"] = *command;
  return out;
}

std::optional<std::string> TerminalSession::foregroundCommand() const {
  pid_t group;
  {
    std::lock_guard lock(lock_);
    if (ended_ || master_ < 0) return std::nullopt;
    group = ::tcgetpgrp(master_);
  }
  if (group <= 0) return std::nullopt;
  std::ifstream comm("/proc/" + std::to_string(group) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name.substr(0, 256);
}

uint16_t TerminalSession::cols() const {
  std::lock_guard lock(lock_);
  return cols_;
}

uint16_t TerminalSession::rows() const {
  std::lock_guard lock(lock_);
  return rows_;
}

uint64_t TerminalSession::total() const {
  std::lock_guard lock(lock_);
  return ring_.total();
}

std::optional<double> TerminalSession::detachedSince() const {
  std::lock_guard lock(lock_);
  return detachedSince_;
}

std::optional<TerminalEnd> TerminalSession::ended() const {
  std::lock_guard lock(lock_);
  return ended_;
}

bool TerminalSession::attached() const {
  std::lock_guard lock(lock_);
  return sink_ != nullptr;
}

bool TerminalSession::readingPaused() const {
  bool paused = false;
  queue_->sync([&] { paused = readingPaused_; });
  return paused;
}

}  // namespace kelo
