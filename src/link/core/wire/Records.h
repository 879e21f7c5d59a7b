#pragma once

// The records of the session handshake: the client's hello (credential, device, app) and the
// server's welcome (server, features, principal), as JSON on the control stream.

#include <cstdint>
#include <string>
#include <vector>

#include "base/text/Json.h"

namespace kk_link::session {

struct Device {
  std::string id;
  std::string name;
  friend bool operator==(const Device&, const Device&) = default;
};

struct AppInfo {
  std::string name;
  std::string version;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// The client's first message.
struct Hello {
  std::string credential;
  Device device;
  AppInfo app;
  std::vector<std::string> features;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct ServerInfo {
  std::string id;
  std::string name;
  std::string platform;
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// The server's acceptance.
struct Welcome {
  ServerInfo server;
  kelo::Json principal;
  std::vector<std::string> features;
  uint32_t maxDatagram = 0;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

kelo::Json hello_message(const Hello& hello);
kelo::Json welcome_message(const Welcome& welcome);
kelo::Json denied_message(const char* code, const std::string& message);

// Readers; they throw json::RecordError with the reader's text, which callers wrap
// ("hello: {error}").
Hello read_hello(const kelo::Json& v);
Welcome read_welcome(const kelo::Json& v);
Device read_device(const kelo::Json& v);
AppInfo read_app_info(const kelo::Json& v);
ServerInfo read_server_info(const kelo::Json& v);

}  // namespace kk_link::session
