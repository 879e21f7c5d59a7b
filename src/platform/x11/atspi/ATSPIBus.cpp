#include "platform/x11/atspi/ATSPIBus.h"

#include "base/async/Clock.h"
#include "base/Log.h"

#include <gio/gio.h>

#include <cmath>
#include <cstdlib>

namespace kelo::platform::atspi {

namespace {

// A missing bus is not looked for again sooner than this (seconds), so a desktop without
// one does not pay for a connection attempt on every call.
constexpr double retryInterval = 1.0;

int timeoutMillis(double seconds) {
  if (!(seconds > 0)) return 1;
  return static_cast<int>(std::min(std::ceil(seconds * 1000), 600000.0));
}

int codeOf(const GError* error) {
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) return AXError::cannotComplete;
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) return AXError::cannotComplete;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT: return AXError::cannotComplete;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_UNKNOWN_OBJECT: return AXError::invalidElement;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY: return AXError::attributeUnsupported;
      default: break;
    }
  }
  return AXError::failure;
}

GDBusConnection* open(const std::string& address, std::string& problem) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* out = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (!out) {
    problem = error ? error->message : "no connection";
    if (error) g_error_free(error);
    return nullptr;
  }
  // The service outlives a bus that goes away.
  g_dbus_connection_set_exit_on_close(out, FALSE);
  return out;
}

}  // namespace

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (value_) g_variant_unref(value_);
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (value_) g_variant_unref(value_);
}

ATSPIBus::ATSPIBus(std::optional<std::string> sessionAddress) {
  if (sessionAddress) {
    sessionAddress_ = *sessionAddress;
  } else if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    sessionAddress_ = address;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    sessionAddress_ = std::string("unix:path=") + runtime + "/bus";
  }
}

ATSPIBus::~ATSPIBus() {
  if (bus_) g_object_unref(bus_);
  if (session_) g_object_unref(session_);
}

void ATSPIBus::connect() {
  std::string problem;
  if (!session_ && !sessionAddress_.empty()) session_ = open(sessionAddress_, problem);
  if (bus_) return;
  std::string address;
  if (const char* direct = std::getenv("AT_SPI_BUS_ADDRESS"); direct && *direct) {
    address = direct;
  } else if (session_) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    if (reply) {
      const gchar* text = nullptr;
      g_variant_get(reply, "(&s)", &text);
      address = text ? text : "";
      g_variant_unref(reply);
    } else {
      problem = error ? error->message : "no answer";
      if (error) g_error_free(error);
    }
  } else if (problem.empty()) {
    problem = sessionAddress_.empty() ? "no session bus address" : "session bus unreachable";
  }
  if (!address.empty()) bus_ = open(address, problem);
  if (!bus_) log("ax: no accessibility bus: " + problem);
}

GDBusConnection* ATSPIBus::connection(bool session) {
  std::lock_guard lock(mutex_);
  for (GDBusConnection** held : {&session_, &bus_}) {
    if (*held && g_dbus_connection_is_closed(*held)) {
      g_object_unref(*held);
      *held = nullptr;
    }
  }
  GDBusConnection*& wanted = session ? session_ : bus_;
  const double now = Clock::real().now();
  if (!wanted && now >= nextAttempt_) {
    connect();
    if (!wanted) nextAttempt_ = now + retryInterval;
  }
  return wanted ? static_cast<GDBusConnection*>(g_object_ref(wanted)) : nullptr;
}

AXResult<Reply> ATSPIBus::call(const std::string& bus, const std::string& path, const char* interface,
                               const char* method, GVariant* arguments, double timeoutSeconds) {
  GDBusConnection* connection = this->connection(false);
  if (!connection) {
    if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
    return {AXError::apiDisabled, {}};
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, bus.c_str(), path.c_str(), interface, method, arguments,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                timeoutMillis(timeoutSeconds), nullptr, &error);
  g_object_unref(connection);
  if (!reply) {
    int code = error ? codeOf(error) : AXError::failure;
    if (error) g_error_free(error);
    return {code, {}};
  }
  return {AXError::success, Reply(reply)};
}

int ATSPIBus::enable(double timeoutSeconds) {
  GDBusConnection* session = connection(true);
  if (!session) return AXError::apiDisabled;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeoutMillis(timeoutSeconds), nullptr, &error);
  g_object_unref(session);
  if (!reply) {
    int code = error ? codeOf(error) : AXError::failure;
    if (error) g_error_free(error);
    return code;
  }
  g_variant_unref(reply);
  return AXError::success;
}

}  // namespace kelo::platform::atspi
