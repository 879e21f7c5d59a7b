#include "server/terminal/LinkTerminal.h"

#include "base/text/Encoding.h"
#include "base/Log.h"
#include "server/host/routes/Router.h"
#include "server/remote/RemoteAccess.h"
#include "server/terminal/LinkTerminalSink.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

namespace kelo::LinkTerminal {
namespace {

using ordered_json = nlohmann::ordered_json;

// A decimal integer with an optional sign, within 64 bits.
std::optional<int64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> unsignedDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint16_t clampSize(int64_t value) { return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 65'535)); }

// A JSON number that is an integer (written as one, or as a float without a fraction).
std::optional<int64_t> jsonInteger(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::numeric_limits<int64_t>::max();
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9.2e18) {
      return static_cast<int64_t>(number);
    }
  }
  return std::nullopt;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void answer(RpcResponder& responder, uint16_t status, const ordered_json& body) {
  try {
    responder.respond(status, {{"content-type", "application/json"}}, dump(body));
  } catch (const std::exception&) {
  }
}

bool terminalsOn() {
  auto access = RemoteAccess::current();
  if (!access) return false;
  std::lock_guard lock(access->lock);
  return access->settings.enabled && access->settings.terminal;
}

}  // namespace

std::string dump(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

void fail(RpcResponder& responder, uint16_t status, const std::string& message, const std::optional<std::string>& code) {
  ordered_json body{{"error", message}};
  if (code) body["code"] = *code;
  answer(responder, status, body);
}

OpenQuery parseOpenQuery(const std::map<std::string, std::string>& query) {
  OpenQuery parsed;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto found = query.find(name);
    if (found == query.end()) return std::nullopt;
    return found->second;
  };
  auto cols = text("cols");
  auto rows = text("rows");
  if (cols) parsed.cols = clampSize(decimal(*cols).value_or(80));
  if (rows) parsed.rows = clampSize(decimal(*rows).value_or(24));
  parsed.sized = cols && rows;
  parsed.session = text("session").value_or("");
  if (auto since = text("since")) parsed.since = unsignedDecimal(*since);
  parsed.cwd = text("cwd");
  return parsed;
}

std::optional<std::pair<uint16_t, uint16_t>> parseResize(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto type = message.find("t");
  if (type == message.end() || !type->is_string() || type->get<std::string>() != "resize") return std::nullopt;
  auto cols = message.find("cols");
  auto rows = message.find("rows");
  if (cols == message.end() || rows == message.end()) return std::nullopt;
  auto width = jsonInteger(*cols);
  auto height = jsonInteger(*rows);
  if (!width || !height) return std::nullopt;
  return std::make_pair(clampSize(*width), clampSize(*height));
}

void serve(const RpcRequest& request, const std::string& body, RpcResponder& responder, const RemoteDevice& device,
           TerminalStore& store) {
  std::string_view target = request.path;
  size_t mark = target.find('?');
  std::string path(target.substr(0, mark));
  auto query = Router::queryItems(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));

  if (!terminalsOn()) return fail(responder, 403, "terminals are turned off on this computer", "terminal-off");
  std::string method = upper(request.method);
  if (method == "GET" && path == "/term/sessions") {
    ordered_json sessions = ordered_json::array();
    for (const auto& session : store.all()) sessions.push_back(session->json());
    return answer(responder, 200, {{"ok", true}, {"sessions", sessions}, {"max", TerminalStore::kMaxSessions}});
  }
  if (method == "POST" && path == "/term/kill") {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_string()) {
      return fail(responder, 400, "id is required");
    }
    auto session = store.session(parsed["id"].get<std::string>());
    if (!session) return fail(responder, 404, "no such terminal");
    log("terminal: " + session->id() + " ended by " + escapeForLog(device.name));
    session->end(TerminalEnd::killed());
    return answer(responder, 200, {{"ok", true}});
  }
  if (method == "GET" && path == "/term") {
    if (!request.duplex) return fail(responder, 400, "GET /term is a duplex request");
    return open(query, responder, device, store);
  }
  fail(responder, 404, "no such endpoint " + path);
}

void open(const std::map<std::string, std::string>& query, RpcResponder& responder, const RemoteDevice& device,
          TerminalStore& store) {
  OpenQuery asked = parseOpenQuery(query);
  std::shared_ptr<TerminalSession> session;
  std::optional<uint64_t> since = asked.since;
  if (!asked.session.empty()) {
    session = store.session(asked.session);
    if (!session || session->ended()) return fail(responder, 404, "no such terminal", "gone");
    if (asked.sized) session->resize(asked.cols, asked.rows);
  } else {
    try {
      session = store.open(asked.cols, asked.rows, asked.cwd, TerminalSession::Device{device.id, device.name});
    } catch (const TerminalStore::Full& full) {
      return fail(responder, 429, full.what(), "too-many");
    } catch (const std::exception& error) {
      return fail(responder, 500, error.what());
    }
    since = 0;
  }

  std::shared_ptr<LinkDuplex> duplex;
  try {
    duplex = responder.acceptDuplex({{"x-term-session", session->id()}});
  } catch (const std::exception&) {
    return;
  }
  auto sink = std::make_shared<LinkTerminalSink>(duplex, session);
  std::string name = escapeForLog(device.name);
  if (!session->attach(sink, since)) {
    sink->terminalEnded(TerminalEnd::exited(0));
    sink->run();
    return;
  }
  log("terminal: " + session->id() + " attached by " + name +
      (since ? " from byte " + std::to_string(*since) : std::string()));

  // Whichever side ends first stops the other: the outbox is finished (run stops after what
  // is queued) and the channel cancelled (readInput stops).
  auto stop = [&] {
    sink->finishOutbox();
    duplex->cancel();
  };
  std::thread input([&] {
    sink->readInput();
    stop();
  });
  sink->run();
  stop();
  input.join();

  session->detach(sink);
  log("terminal: " + session->id() + " detached (" + name + ")");
  // A channel the device ended (or that failed) is over on this side too: the device's read
  // ends, and by then the session no longer sees this channel as its viewer, so an attach that
  // follows is not told it replaced it. After the session's end message the side is finished
  // already and this does nothing.
  try {
    duplex->finish();
  } catch (const std::exception&) {
  }
}

}  // namespace kelo::LinkTerminal
