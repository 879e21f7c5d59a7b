#include "link/core/wire/Records.h"

#include "link/core/wire/JsonRecord.h"

namespace kk_link::session {

using json::Field;

kelo::Json hello_message(const Hello& h) {
  kelo::Json j = kelo::Json::object();
  j["credential"] = h.credential;
  j["device"] = {{"id", h.device.id}, {"name", h.device.name}};
  j["app"] = {{"name", h.app.name}, {"version", h.app.version}};
  j["features"] = h.features;
  j["t"] = "hello";
  j["v"] = 1;
  return j;
}

kelo::Json welcome_message(const Welcome& w) {
  kelo::Json j = kelo::Json::object();
  j["server"] = {{"id", w.server.id}, {"name", w.server.name}, {"platform", w.server.platform}};
  j["principal"] = w.principal;
  j["features"] = w.features;
  j["maxDatagram"] = w.maxDatagram;
  j["t"] = "welcome";
  j["v"] = 1;
  return j;
}

kelo::Json denied_message(const char* code, const std::string& message) {
  return {{"code", code}, {"message", message}, {"t", "denied"}};
}

Device read_device(const kelo::Json& v) {
  Device d;
  json::read_record(v, "Device",
                    {{"id", [&](const kelo::Json& x) { d.id = json::read_string(x); }},
                     {"name", [&](const kelo::Json& x) { d.name = json::read_string(x); }}});
  return d;
}

AppInfo read_app_info(const kelo::Json& v) {
  AppInfo a;
  json::read_record(v, "AppInfo",
                    {{"name", [&](const kelo::Json& x) { a.name = json::read_string(x); }},
                     {"version", [&](const kelo::Json& x) { a.version = json::read_string(x); }}});
  return a;
}

ServerInfo read_server_info(const kelo::Json& v) {
  ServerInfo s;
  json::read_record(v, "ServerInfo",
                    {{"id", [&](const kelo::Json& x) { s.id = json::read_string(x); }},
                     {"name", [&](const kelo::Json& x) { s.name = json::read_string(x); }},
                     {"platform", [&](const kelo::Json& x) { s.platform = json::read_string(x); }}});
  return s;
}

Hello read_hello(const kelo::Json& v) {
  Hello h;
  json::read_record(v, "Hello",
                    {{"credential", [&](const kelo::Json& x) { h.credential = json::read_string(x); }},
                     {"device", [&](const kelo::Json& x) { h.device = read_device(x); }},
                     {"app", [&](const kelo::Json& x) { h.app = read_app_info(x); }},
                     {"features", [&](const kelo::Json& x) { h.features = json::read_strings(x); }}});
  return h;
}

Welcome read_welcome(const kelo::Json& v) {
  Welcome w;
  json::read_record(v, "Welcome",
                    {{"server", [&](const kelo::Json& x) { w.server = read_server_info(x); }},
                     {"principal", [&](const kelo::Json& x) { w.principal = x; }},
                     {"features", [&](const kelo::Json& x) { w.features = json::read_strings(x); }},
                     {"maxDatagram", [&](const kelo::Json& x) { w.maxDatagram = json::read_u32(x); }}});
  return w;
}

}  // namespace kk_link::session
