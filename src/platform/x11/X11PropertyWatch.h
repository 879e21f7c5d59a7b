#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

typedef struct xcb_connection_t xcb_connection_t;

namespace kelo::platform {

// Counts the changes of one property of the root window from the server's events, on a
// connection of its own, so that what was read from the property can be kept until it
// changes instead of asked for again at every use. A thread drains the events while nobody
// asks; an ask drains what has arrived first, so a client that changed the property and had
// its next reply from the server is seen at once.
class X11PropertyWatch {
 public:
  X11PropertyWatch(const std::string& displayName, const char* property);
  ~X11PropertyWatch();
  X11PropertyWatch(const X11PropertyWatch&) = delete;
  X11PropertyWatch& operator=(const X11PropertyWatch&) = delete;

  // A number that stays the same while the property does: a reading taken while it was N is
  // true while it still is. Without a working watch it differs at every call.
  uint64_t version();

 private:
  // Counts the property's changes among the events that arrived; the lock is held.
  void drain();
  void run();

  xcb_connection_t* connection_ = nullptr;
  uint32_t atom_ = 0;
  bool watching_ = false;
  std::mutex lock_;
  uint64_t version_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace kelo::platform
