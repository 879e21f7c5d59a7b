#pragma once

#include "base/async/Clock.h"

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelo {

// The bridge by which a WebRTC offer from outside the link (POST /link/rtc, the signalling
// client) reaches the running listener's answer.
namespace LinkRtcSignaling {

struct Failure : std::runtime_error {
  Failure(int status, std::string message) : std::runtime_error(message), status(status), message(std::move(message)) {}
  int status;
  std::string message;
};

// Calls `done` once with the answer text or, as `failure`, what went wrong (a Failure or
// any other error).
using Done = std::function<void(std::optional<std::string> answer, std::exception_ptr failure)>;
using Answer = std::function<void(const std::string& offer, const std::optional<std::string>& sourceIp, Done done)>;

// The listener sets the handler while it runs with a WebRTC port and clears it when it stops.
void setAnswer(Answer answer);
Answer answer();

// How long a blocking caller waits for the answer.
constexpr double answerTimeout = 15.0;

// For synchronous callers: the answer, or throws Failure 404 when no handler is set, 504 "no
// answer" after the timeout (a late answer is dropped), or the handler's error unchanged.
std::string answerBlocking(const std::string& offer, const std::optional<std::string>& sourceIp,
                           Clock& clock = Clock::real());

}  // namespace LinkRtcSignaling

}  // namespace kelo
