#include "server/host/http/Connection.h"

#include "server/host/http/HeadDeadline.h"
#include "server/host/http/RequestTarget.h"
#include "server/host/console/SecretUnits.h"

#include <algorithm>
#include <cctype>

namespace kelo {
namespace {

constexpr std::string_view blankLine = "\r\n\r\n";
constexpr size_t headReadSize = 8'192;
constexpr size_t bodyReadSize = 65'536;

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string headText(int status, const Connection::Headers& headers, bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Connection::reason(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

void Connection::wipe(std::string& bytes) {
  // Zeroes the whole allocation, not only the part in use.
  bytes.resize(bytes.capacity());
  wipeSecret(bytes.data(), bytes.size());
  bytes.clear();
}

void Connection::wipeReadBuffers() { wipe(pending); }

Connection::Connection(std::shared_ptr<ByteTransport> transport) : transport_(std::move(transport)) {}

Connection::~Connection() { transport_->close(); }

std::pair<HTTPRequest, int64_t> Connection::readHead(bool idleIsQuiet) {
  reusable = false;
  std::string buffer = pending;
  wipe(pending);

  const HTTPError cutShort(400, "connection closed before request was complete");
  if (headDeadline && !buffer.empty()) headDeadline->begin();
  size_t headEnd = buffer.find(blankLine);
  while (headEnd == std::string::npos) {
    if (headDeadline && !buffer.empty()) headDeadline->awaitMore();
    std::string piece = transport_->receive(headReadSize);
    if (piece.empty()) {
      if (idleIsQuiet && buffer.empty()) throw Idle();
      throw cutShort;
    }
    if (headDeadline) headDeadline->begin();
    // The blank line may straddle the previous piece and this one.
    size_t searchFrom = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    buffer += piece;
    wipe(piece);
    headEnd = buffer.find(blankLine, searchFrom);
    if (headEnd == std::string::npos && buffer.size() > maxHeadBytes)
      throw HTTPError(431, "request headers too large");
  }
  // A head that came whole only past its deadline is answered as one that never did.
  if (headDeadline && !headDeadline->end()) {
    wipe(buffer);
    throw cutShort;
  }
  std::string head = repairUTF8(std::string_view(buffer).substr(0, headEnd));
  pending = buffer.substr(headEnd + blankLine.size());
  // The bytes after the head may be the start of a body that holds a secret.
  wipe(buffer);

  std::vector<std::string_view> lines;
  for (std::string_view rest = head;;) {
    size_t end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }

  std::vector<std::string_view> words;
  for (std::string_view rest = lines.front(); !rest.empty();) {
    size_t space = rest.find(' ');
    if (space != 0) words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (words.size() != 3) throw HTTPError(400, "malformed request line");

  HTTPRequest request;
  // Every Content-Length line counts, not only the last: lines that disagree frame the body
  // two ways, which is how a request is smuggled past a reader that takes the other one.
  std::vector<std::string_view> lengths;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(lines[i].substr(0, colon)));
    std::string_view value = trim(lines[i].substr(colon + 1));
    if (name == "content-length") lengths.push_back(value);
    request.headers[std::move(name)] = std::string(value);
  }

  int64_t contentLength = 0;
  if (!lengths.empty()) {
    auto value = parseContentLength(lengths);
    if (!value) throw HTTPError(400, "bad Content-Length");
    contentLength = *value;
    request.headers["content-length"] = std::to_string(contentLength);
  }
  if (auto header = request.headers.find("transfer-encoding");
      header != request.headers.end() && lower(header->second) != "identity")
    throw HTTPError(400, "chunked request bodies are not supported");

  auto expect = request.headers.find("expect");
  expectsContinue = expect != request.headers.end() && lower(expect->second) == "100-continue";

  RequestTarget target = RequestTarget::parse(words[1]);
  request.method = upper(words[0]);
  request.path = std::move(target.path);
  request.query = std::move(target.query);
  return {std::move(request), contentLength};
}

std::string Connection::readBody(int64_t length, int64_t max) {
  if (length > max) throw HTTPError(413, "body too large");
  size_t wanted = static_cast<size_t>(length);
  // Without the interim answer curl waits a second before it sends a large body.
  if (std::exchange(expectsContinue, false) && pending.size() < wanted) transport_->send("HTTP/1.1 100 Continue\r\n\r\n");
  // Reserved up front, so growing never leaves a copy of the body in freed memory; every
  // buffer it passed through is wiped, as the body may be a password.
  std::string buffer;
  buffer.reserve(std::max(wanted, pending.size()));
  buffer.append(pending);
  wipe(pending);
  while (buffer.size() < wanted) {
    std::string piece = transport_->receive(std::min(wanted - buffer.size(), bodyReadSize));
    if (piece.empty()) {
      wipe(buffer);
      throw HTTPError(400, "connection closed before body was complete");
    }
    buffer += piece;
    wipe(piece);
  }
  if (buffer.size() > wanted) {
    pending.assign(buffer, wanted);
    wipeSecret(buffer.data() + wanted, buffer.size() - wanted);
    buffer.resize(wanted);
  }
  return buffer;
}

bool Connection::writeHead(int status, const Headers& headers, bool keepAlive) {
  return transport_->send(headText(status, headers, keepAlive));
}

bool Connection::reply(int status, const Headers& headers, std::string_view body) {
  if (!transport_->sendTogether(headText(status, headers, persistent), body)) return false;
  reusable = persistent;
  return true;
}

void Connection::json(int status, const Json& object) {
  std::string body = JsonWriter::compact(object);
  reply(status, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}, body);
}

void Connection::error(const HTTPError& failure) { json(failure.status, failure.body()); }

bool Connection::peerClosed() {
  {
    std::lock_guard guard(endLock_);
    if (endedByServer_) return true;
  }
  if (betweenParts && !betweenParts(*this)) {
    std::lock_guard guard(endLock_);
    endedByServer_ = true;
    return true;
  }
  return transport_->hungUp();
}

const char* Connection::reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace kelo
