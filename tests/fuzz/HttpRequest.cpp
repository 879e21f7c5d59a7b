// A local client's bytes through the real Connection and the server's serve step: the request
// head (request line, headers, Content-Length, transfer codings, the head limit) and the body.
// Either the handler gets a request that keeps the reader's promises, or the client gets one of
// the reader's error replies.
//
// The first input byte chooses a padding header: 0 none, else a header of about 64 KiB whose
// exact length (64 KiB - 512 to 80 KiB) comes from the next two bytes, so the head limit is reached without megabyte
// inputs.
#include "Promise.h"
#include "server/host/http/Connection.h"
#include "server/host/http/HTTPError.h"
#include "server/host/http/HTTPRequest.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/http/RequestTarget.h"
#include "support/CapturingTransport.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

using namespace kelo;

namespace {

// What one read of the head may bring past the limit before the reader looks for its end.
constexpr size_t kOneRead = 8'192;

bool knownError(int status, const std::string& message) {
  if (status == 400)
    return message == "connection closed before request was complete" || message == "malformed request line" ||
           message == "bad Content-Length" || message == "chunked request bodies are not supported" ||
           message == "connection closed before body was complete";
  if (status == 413) return message == "body too large";
  if (status == 431) return message == "request headers too large";
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  if (data[0] & 1) {
    // Padding right after the request line (or at the start when there is none).
    size_t length = Connection::maxHeadBytes - 512 + ((size_t(data[1]) << 8 | data[2]) % 16384);
    std::string pad = "X-Pad: " + std::string(length, 'p') + "\r\n";
    size_t lineEnd = input.find("\r\n");
    input.insert(lineEnd == std::string::npos ? 0 : lineEnd + 2, pad);
  }

  auto transport = std::make_shared<CapturingTransport>(input);
  bool handled = false;
  {
    Connection connection(transport);
    HTTPServer::serve(connection, [&](const HTTPRequest& request, Connection& c) {
      handled = true;
      check(!request.method.empty());
      for (char ch : request.method) check(!std::islower(static_cast<unsigned char>(ch)));
      for (const auto& [name, value] : request.headers) {
        for (char ch : name) check(!std::isupper(static_cast<unsigned char>(ch)));
        check(value.empty() || (value.front() != ' ' && value.back() != ' '));
      }
      // The body is exactly the announced length, all of it from the input; the header the
      // handler sees is that length in digits alone, whatever lines announced it.
      int64_t announced = 0;
      if (auto h = request.headers.find("content-length"); h != request.headers.end()) {
        announced = parseContentLength({h->second}).value_or(-1);
        check(h->second == std::to_string(announced));
      }
      check(announced >= 0 && request.body.size() == size_t(announced));
      check(request.body.size() <= size_t(Connection::maxBodyBytes));
      check(request.body.empty() || input.find(request.body) != std::string::npos);
      // A plain request line (printable ASCII, three words, single spaces) comes through whole.
      std::string line = input.substr(0, input.find("\r\n"));
      size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
      bool printable = true;
      for (char ch : line) printable = printable && ch > ' ' - 1 && ch < 127;
      if (printable && b != std::string::npos && line.find(' ', b + 1) == std::string::npos && a > 0 &&
          b > a + 1 && b + 1 < line.size()) {
        std::string method = line.substr(0, a);
        for (char& ch : method) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        check(request.method == method);
        check(request.path == RequestTarget::parse(line.substr(a + 1, b - a - 1)).path);
      }
      c.json(200, Json::object());
    });
  }

  size_t blank = input.find("\r\n\r\n");
  int status = transport->status();
  if (handled) {
    check(status == 200);
    // A head the reader took ends within the limit (plus the one read that found its end).
    check(blank != std::string::npos && blank <= Connection::maxHeadBytes + kOneRead);
  } else {
    Json reply = transport->json();
    check(reply.is_object() && reply.contains("error") && reply["error"].is_string());
    check(knownError(status, reply["error"].get<std::string>()));
    // A head that ends well within the limit is never refused as too large, and one with no
    // end past the limit always is.
    if (blank != std::string::npos && blank + 4 <= Connection::maxHeadBytes) check(status != 431);
    if (blank == std::string::npos && input.size() > Connection::maxHeadBytes + kOneRead) check(status == 431);
  }
  return 0;
}
