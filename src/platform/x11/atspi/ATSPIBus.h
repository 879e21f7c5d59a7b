#pragma once

#include "platform/Accessibility.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;

namespace kelo::platform::atspi {

// A reply, owned; released with the object.
class Reply {
 public:
  Reply() = default;
  explicit Reply(GVariant* value) : value_(value) {}
  Reply(Reply&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();
  GVariant* get() const { return value_; }

 private:
  GVariant* value_ = nullptr;
};

// The accessibility bus, reached through the session bus (or AT_SPI_BUS_ADDRESS). Each call
// waits for its own answer only, at most until its time-out, from any thread. Without a
// bus every call fails "API disabled"; a lost bus is looked for again on a later call.
class ATSPIBus {
 public:
  // The session bus address is taken now: `sessionAddress` when given, else
  // DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
  explicit ATSPIBus(std::optional<std::string> sessionAddress = std::nullopt);
  ~ATSPIBus();
  ATSPIBus(const ATSPIBus&) = delete;
  ATSPIBus& operator=(const ATSPIBus&) = delete;

  // `arguments` is a floating variant or null. The error is an AXError code.
  AXResult<Reply> call(const std::string& bus, const std::string& path, const char* interface, const char* method,
                       GVariant* arguments, double timeoutSeconds);
  // Asks the toolkits to switch their accessibility on (the toolkit-accessibility setting,
  // which persists). The screen-reader setting stays alone: it would start a screen reader.
  int enable(double timeoutSeconds);

 private:
  // A reference to the connection (the caller unrefs it); null without a bus.
  GDBusConnection* connection(bool session);
  void connect();

  std::string sessionAddress_;
  std::mutex mutex_;
  GDBusConnection* session_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  double nextAttempt_ = 0;
};

}  // namespace kelo::platform::atspi
