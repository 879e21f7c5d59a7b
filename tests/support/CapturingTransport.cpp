#include "CapturingTransport.h"
#include "TimeScale.h"

#include <algorithm>
#include <cctype>

namespace kelo {

std::string CapturingTransport::receive(size_t max) {
  std::lock_guard guard(lock_);
  size_t count = std::min(max, input_.size() - inputTaken_);
  std::string piece = input_.substr(inputTaken_, count);
  inputTaken_ += count;
  return piece;
}

bool CapturingTransport::send(std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  written_ += bytes;
  ++sendCalls_;
  changed_.notify_all();
  return true;
}

bool CapturingTransport::sendTogether(std::string_view head, std::string_view rest) {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  written_ += head;
  written_ += rest;
  ++sendCalls_;
  changed_.notify_all();
  return true;
}

bool CapturingTransport::hungUp() {
  std::lock_guard guard(lock_);
  return closed_;
}

void CapturingTransport::close() { hangUp(); }

void CapturingTransport::hangUp() {
  std::lock_guard guard(lock_);
  closed_ = true;
  changed_.notify_all();
}

std::string CapturingTransport::written() const {
  std::lock_guard guard(lock_);
  return written_;
}

size_t CapturingTransport::bytesReceived() const {
  std::lock_guard guard(lock_);
  return inputTaken_;
}

size_t CapturingTransport::sendCalls() const {
  std::lock_guard guard(lock_);
  return sendCalls_;
}

int CapturingTransport::status() const {
  std::string bytes = written();
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || bytes.size() < 12) return 0;
  return std::stoi(bytes.substr(9, 3));
}

std::string CapturingTransport::header(std::string_view name) const {
  std::string bytes = written();
  std::string head = bytes.substr(0, bytes.find("\r\n\r\n"));
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string wanted = lower(name) + ": ";
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (lower(line).rfind(wanted, 0) == 0) return line.substr(wanted.size());
    start = end;
  }
  return {};
}

std::string CapturingTransport::body() const {
  std::string bytes = written();
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : bytes.substr(end + 4);
}

Json CapturingTransport::json() const { return parseJson(body()); }

bool CapturingTransport::waitForWritten(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, testing::scaled(timeout), [&] { return written_.find(text) != std::string::npos; });
}

}  // namespace kelo
