#pragma once

#include "server/accounts/RemoteDevice.h"
#include "server/remote/calls/LinkCall.h"
#include "server/terminal/TerminalStore.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo {

// The terminal routes of a link call: GET /term/sessions, POST /term/kill and the duplex
// GET /term that carries one session to a paired device.
namespace LinkTerminal {

// Answers one terminal call; never fails (answers that cannot be sent are dropped). Runs on
// a thread of its own for as long as a channel lasts.
void serve(const RpcRequest& request, const std::string& body, RpcResponder& responder, const RemoteDevice& device,
           TerminalStore& store = TerminalStore::shared());

// The GET /term flow; returns when the channel is over.
void open(const std::map<std::string, std::string>& query, RpcResponder& responder, const RemoteDevice& device,
          TerminalStore& store);

// An error answer {"error": message} with "code" when given.
void fail(RpcResponder& responder, uint16_t status, const std::string& message,
          const std::optional<std::string>& code = std::nullopt);

// What GET /term's query asks for.
struct OpenQuery {
  uint16_t cols = 80;
  uint16_t rows = 24;
  // Both "cols" and "rows" were given, whatever their values.
  bool sized = false;
  std::string session;
  std::optional<uint64_t> since;
  std::optional<std::string> cwd;
};
OpenQuery parseOpenQuery(const std::map<std::string, std::string>& query);

// The size of a device's {"t": "resize", "cols", "rows"} message, each clamped to 0 to
// 65,535; nothing for any other text.
std::optional<std::pair<uint16_t, uint16_t>> parseResize(std::string_view text);

// The routes' JSON, keys in the order written; empty when it cannot be written.
std::string dump(const nlohmann::ordered_json& value);

}  // namespace LinkTerminal
}  // namespace kelo
