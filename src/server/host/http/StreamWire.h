#pragma once

namespace kelo {

// The multipart names that every connection's stream writers use.
struct StreamWire {
  const char* boundary = "frame";
  const char* stream = "application/vnd.kelo-desk.stream; boundary=frame";
  const char* audio = "application/vnd.kelo-desk.audio; boundary=frame";
  const char* cursor = "application/vnd.kelo-desk.cursor+json";
  const char* status = "application/vnd.kelo-desk.status+json";
};

}  // namespace kelo
