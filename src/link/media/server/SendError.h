#pragma once

namespace kk_link_media::video_tx {

// Errors of the sender's send operations.
enum class SendError { UnknownStream, BadSize, DatagramTooSmall };

inline const char* to_string(SendError e) {
  switch (e) {
    case SendError::UnknownStream: return "UnknownStream";
    case SendError::BadSize: return "BadSize";
    case SendError::DatagramTooSmall: return "DatagramTooSmall";
  }
  return "";
}

}  // namespace kk_link_media::video_tx
