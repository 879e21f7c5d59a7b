// kelo-fake-signal: a signalling server for tests. It challenges each connecting computer,
// checks the signed hello against the room in the path, and then behaves as its options
// say; every line of standard input is sent as a text frame to the newest connection.
//
//   kelo-fake-signal [--listen IP:PORT] (--cert FILE --key FILE | --plain) [behaviour...]

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/text/Json.h"
#include "base/Random.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using kelo::Json;

const char kUsage[] =
    "usage: kelo-fake-signal [--listen IP:PORT] (--cert FILE --key FILE | --plain)\n"
    "                        [--no-ready] [--close-before-ready CODE] [--close-after-ready CODE]\n"
    "                        [--silent] [--pong TEXT]\n"
    "       kelo-fake-signal --help | -h\n"
    "\n"
    "Serves the signalling protocol on IP:PORT (127.0.0.1:0 by default; port 0 picks a free one)\n"
    "over TLS with the PEM certificate and key, or with --plain over ws on a loopback address.\n"
    "Each connection to /v1/mac/ROOM gets a challenge; the hello must carry a key whose SHA-256\n"
    "is ROOM and a valid signature over \"kelodesk-relay-v1:\" and the nonce, else the connection is\n"
    "closed with 4001. Then \"ready\" is sent, unless --no-ready; --close-before-ready closes with\n"
    "CODE instead, --close-after-ready closes with CODE right after it. \"ping\" is answered with\n"
    "\"pong\" (or TEXT with --pong; nothing with --silent). Each line of standard input is sent\n"
    "as a text frame to the newest connection. Everything is printed as JSON lines on standard\n"
    "output, the first {\"event\":\"listening\",\"port\":P}.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

struct Options {
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
  std::string cert, key;
  bool plain = false;
  bool ready = true;
  int closeBeforeReady = 0;
  int closeAfterReady = 0;
  bool silent = false;
  std::string pong = "pong";
};

void print(Json line) {
  std::string text = kelo::JsonWriter::serialized(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

using Plain = websocket::stream<beast::tcp_stream>;
using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class Peer;
Peer* newest = nullptr;  // on the io thread only
std::map<Peer*, std::shared_ptr<Peer>> peers;
int serial = 0;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(tcp::socket socket, ssl::context* tls, const Options& options) : options_(options), number_(++serial) {
    if (tls)
      socket_.emplace<Tls>(std::move(socket), *tls);
    else
      socket_.emplace<Plain>(std::move(socket));
  }

  // Runs `f` on the WebSocket of either kind.
  template <class F>
  void with(F f) {
    if (auto* tls = std::get_if<Tls>(&socket_)) f(*tls);
    else if (auto* plain = std::get_if<Plain>(&socket_)) f(*plain);
  }

  void begin() {
    auto self = shared_from_this();
    peers[this] = self;
    if (auto* tls = std::get_if<Tls>(&socket_)) {
      tls->next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code error) {
        if (error) return self->end("tls: " + error.message());
        self->accept();
      });
    } else {
      accept();
    }
  }

  void send(std::string text) {
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1 && open_) writeNext();
  }

  void closeWith(int code) {
    auto self = shared_from_this();
    with([&](auto& s) { s.async_close(websocket::close_reason(static_cast<uint16_t>(code)), [self](beast::error_code) {}); });
  }

 private:
  void accept() {
    auto self = shared_from_this();
    with([&](auto& s) {
      // The request is read first so that the room in its path can be checked.
      beast::http::async_read(s.next_layer(), self->buffer_, self->request_, [self](beast::error_code error, size_t) {
        if (error) return self->end("request: " + error.message());
        self->with([&](auto& s) { self->upgrade(s); });
      });
    });
  }

  template <class Socket>
  void upgrade(Socket& s) {
    auto self = shared_from_this();
    s.async_accept(request_, [self](beast::error_code error) {
        if (error) return self->end("handshake: " + error.message());
        self->open_ = true;
        newest = self.get();
        std::string target(self->request_.target());
        std::string prefix = "/v1/mac/";
        self->room_ = target.rfind(prefix, 0) == 0 ? target.substr(prefix.size()) : "";
        print({{"event", "connected"}, {"connection", self->number_}, {"path", target}});
        self->nonce_ = kelo::hexEncode(kelo::randomBytes(16));
        self->send(kelo::JsonWriter::serialized(Json{{"nonce", self->nonce_}, {"type", "challenge"}}));
        self->readNext();
      });
  }

  void readNext() {
    auto self = shared_from_this();
    with([&](auto& s) {
      s.async_read(self->buffer_, [self](beast::error_code error, size_t) {
        if (error) return self->end(error.message());
        std::string text = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        self->handle(text);
        self->readNext();
      });
    });
  }

  void handle(const std::string& text) {
    Json parsed = kelo::parseJson(text);
    Json line = {{"event", "received"}, {"connection", number_}, {"text", text}};
    if (!parsed.is_discarded()) line["json"] = parsed;
    print(line);
    if (text == "ping") {
      if (!options_.silent) send(options_.pong);
      return;
    }
    if (parsed.is_object() && parsed.value("type", "") == "hello") hello(parsed);
  }

  void hello(const Json& message) {
    std::string why;
    auto key = message.contains("key") && message["key"].is_string() ? kelo::base64Decode(message["key"].get<std::string>())
                                                                     : std::nullopt;
    auto sig = message.contains("sig") && message["sig"].is_string() ? kelo::base64Decode(message["sig"].get<std::string>())
                                                                     : std::nullopt;
    if (!key || key->size() != kelo::crypto::p256PublicKeySize) why = "bad key";
    else if (!sig || !kelo::crypto::p256Verify(*key, "kelodesk-relay-v1:" + nonce_, *sig)) why = "bad signature";
    else if (kelo::crypto::sha256Hex(*key) != room_) why = "wrong room";
    else if (message.value("v", 0) != 1) why = "bad version";
    Json line = {{"event", "hello"}, {"connection", number_}, {"ok", why.empty()}};
    if (!why.empty()) line["why"] = why;
    print(line);
    if (!why.empty()) return closeWith(4001);
    if (options_.closeBeforeReady) return closeWith(options_.closeBeforeReady);
    if (!options_.ready) return;
    send(R"({"type":"ready"})");
    if (options_.closeAfterReady) closeWith(options_.closeAfterReady);
  }

  void writeNext() {
    auto self = shared_from_this();
    with([&](auto& s) {
      s.text(true);
      s.async_write(net::buffer(self->outbox_.front()), [self](beast::error_code error, size_t) {
        if (error) return;
        self->outbox_.pop_front();
        if (!self->outbox_.empty()) self->writeNext();
      });
    });
  }

  void end(const std::string& why) {
    if (ended_) return;
    ended_ = true;
    Json line = {{"event", "closed"}, {"connection", number_}, {"why", why}};
    with([&](auto& s) {
      if (s.reason().code) line["code"] = s.reason().code;
    });
    print(line);
    if (newest == this) newest = nullptr;
    auto self = shared_from_this();
    peers.erase(this);
  }

  const Options& options_;
  const int number_;
  std::variant<std::monostate, Plain, Tls> socket_;
  beast::http::request<beast::http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  std::string room_;
  std::string nonce_;
  bool open_ = false;
  bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::set<std::string> seen;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (seen.count(a)) return usage();
    seen.insert(a);
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&](int low, int high) -> std::optional<int> {
      auto text = value();
      if (!text || text->empty() || text->size() > 5 || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      int n = std::stoi(*text);
      if (n < low || n > high) return std::nullopt;
      return n;
    };
    if (a == "--listen") {
      auto text = value();
      if (!text) return usage();
      size_t colon = text->rfind(':');
      if (colon == std::string::npos) return usage();
      options.ip = text->substr(0, colon);
      std::string port = text->substr(colon + 1);
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(port) > 65535)
        return usage();
      options.port = static_cast<uint16_t>(std::stoi(port));
    } else if (a == "--cert" || a == "--key") {
      auto text = value();
      if (!text) return usage();
      (a == "--cert" ? options.cert : options.key) = *text;
    } else if (a == "--plain") {
      options.plain = true;
    } else if (a == "--no-ready") {
      options.ready = false;
    } else if (a == "--close-before-ready" || a == "--close-after-ready") {
      auto code = number(1000, 4999);
      if (!code) return usage();
      (a == "--close-before-ready" ? options.closeBeforeReady : options.closeAfterReady) = *code;
    } else if (a == "--silent") {
      options.silent = true;
    } else if (a == "--pong") {
      auto text = value();
      if (!text) return usage();
      options.pong = *text;
    } else {
      return usage();
    }
  }
  if (options.plain == (!options.cert.empty() || !options.key.empty())) return usage();
  if (!options.plain && (options.cert.empty() || options.key.empty())) return usage();

  boost::system::error_code error;
  auto address = net::ip::make_address(options.ip, error);
  if (error) return usage();
  if (options.plain && !address.is_loopback()) {
    std::fputs("kelo-fake-signal: --plain serves only on a loopback address\n", stderr);
    return 2;
  }

  net::io_context io;
  std::unique_ptr<ssl::context> tls;
  try {
    if (!options.plain) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain_file(options.cert);
      tls->use_private_key_file(options.key, ssl::context::pem);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kelo-fake-signal: %s\n", failure.what());
    return 1;
  }
  tcp::acceptor acceptor(io);
  try {
    tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kelo-fake-signal: cannot listen on %s:%u: %s\n", options.ip.c_str(), options.port,
                 failure.what());
    return 1;
  }
  print({{"event", "listening"}, {"port", acceptor.local_endpoint().port()}});

  std::function<void()> acceptNext = [&] {
    acceptor.async_accept([&](beast::error_code failure, tcp::socket socket) {
      if (!failure) std::make_shared<Peer>(std::move(socket), tls.get(), options)->begin();
      acceptNext();
    });
  };
  acceptNext();

  // Standard input's lines go to the newest connection; its end stops the server.
  std::thread input([&io] {
    std::string line;
    while (std::getline(std::cin, line)) {
      net::post(io, [line] {
        if (newest)
          newest->send(line);
        else
          print({{"event", "unsent"}, {"text", line}});
      });
    }
    net::post(io, [&io] { io.stop(); });
  });
  io.run();
  input.detach();
  return 0;
}
