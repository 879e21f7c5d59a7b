// The signalling client's WebSocket session, one template for ws and wss. Each is
// instantiated in a file of its own (SignalSocket.cpp, SignalSocketTls.cpp): the two together
// made the slowest file of the build to compile.
#pragma once

#include "server/remote/signal/SignalSocket.h"

#include "base/async/SerialQueue.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <optional>
#include <utility>
#include <thread>
#include <type_traits>

namespace kelo::signalsocket {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

inline constexpr auto connectTimeout = std::chrono::seconds(15);

// The one network thread of the signalling client. It is not torn down with the connections,
// which may still be closing while the process exits; it is stopped at exit instead, before
// OpenSSL's own exit handler frees the locks its streams take (that handler was registered by
// the first use of OpenSSL, the context below at the latest, and handlers run in the reverse
// order of their registration).
struct IoThread {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  std::thread thread;

  IoThread() {
    tls.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_default_verify_paths(tls.native_handle());
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    thread = std::thread([this] {
      setThreadName("kelo-desk.sigio");
      io.run();
    });
  }

  // Ends the thread once its current handler returns; what is still queued is left undone.
  void stop() {
    io.stop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  static IoThread& shared();
};

// Whether `host` is an IP address literal rather than a name.
bool isIpAddress(const std::string& host);

template <class Socket>
class Session final : public SignalConnection, public std::enable_shared_from_this<Session<Socket>> {
 public:
  Session(IoThread& thread, SignalEndpoint endpoint, SignalEvents events)
      : io_(thread.io), resolver_(thread.io), socket_(make(thread)), endpoint_(std::move(endpoint)),
        events_(std::move(events)) {}

  void begin() {
    auto self = this->shared_from_this();
    net::post(io_, [self] { self->resolve(); });
  }

  void send(std::string text) override {
    auto self = this->shared_from_this();
    net::post(io_, [self, text = std::move(text)]() mutable {
      if (self->closed_) return;
      self->outbox_.push_back(std::move(text));
      if (self->open_ && self->outbox_.size() == 1) self->writeNext();
    });
  }

  void close(uint16_t code, std::function<void()> closed) override {
    auto self = this->shared_from_this();
    net::post(io_, [self, code, closed = std::move(closed)]() mutable {
      if (self->closed_) {
        if (closed) closed();
        return;
      }
      self->closed_ = true;
      // A message being written stays until its write ends: the write reads from it.
      if (self->writing_)
        self->outbox_.erase(std::next(self->outbox_.begin()), self->outbox_.end());
      else
        self->outbox_.clear();
      self->resolver_.cancel();
      self->whenClosed_ = std::move(closed);
      // A frame half written would garble the close frame; it goes once the write is done.
      if (self->open_ && self->writing_) {
        self->closeAfterWrite_ = code;
        return;
      }
      self->finishClose(code);
    });
  }

 private:
  static Socket make(IoThread& thread) {
    if constexpr (std::is_same_v<Socket, TlsSocket>)
      return Socket(thread.io, thread.tls);
    else
      return Socket(thread.io);
  }

  void finishClose(uint16_t code) {
    auto self = this->shared_from_this();
    if (!open_) {
      beast::get_lowest_layer(socket_).close();
      return notifyClosed();
    }
    socket_.async_close(websocket::close_reason(code), [self](beast::error_code) { self->notifyClosed(); });
  }

  void notifyClosed() {
    if (auto closed = std::exchange(whenClosed_, nullptr)) closed();
  }

  void fail(const std::string& reason, uint16_t code = 0, std::string closeReason = "") {
    if (closed_) return;
    closed_ = true;
    beast::get_lowest_layer(socket_).close();
    if (events_.failed) events_.failed(reason, code, std::move(closeReason));
  }

  void resolve() {
    if (closed_) return;
    auto self = this->shared_from_this();
    resolver_.async_resolve(endpoint_.host, std::to_string(endpoint_.port),
                            [self](beast::error_code error, tcp::resolver::results_type results) {
                              if (error) return self->fail(error.message());
                              self->connectTo(results);
                            });
  }

  void connectTo(const tcp::resolver::results_type& results) {
    if (closed_) return;
    auto self = this->shared_from_this();
    beast::get_lowest_layer(socket_).expires_after(connectTimeout);
    beast::get_lowest_layer(socket_).async_connect(results, [self](beast::error_code error, const tcp::endpoint&) {
      if (error) return self->fail(error.message());
      self->secure();
    });
  }

  void secure() {
    if (closed_) return;
    if constexpr (std::is_same_v<Socket, TlsSocket>) {
      SSL* handle = socket_.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(handle);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      bool ok = isIpAddress(endpoint_.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint_.host.c_str()) == 1
                                            : X509_VERIFY_PARAM_set1_host(param, endpoint_.host.c_str(), 0) == 1 &&
                                                  SSL_set_tlsext_host_name(handle, endpoint_.host.c_str()) == 1;
      if (!ok) return fail("cannot check the server's name " + endpoint_.host);
      auto self = this->shared_from_this();
      socket_.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code error) {
        if (error) return self->fail(error.message());
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    if (closed_) return;
    beast::get_lowest_layer(socket_).expires_never();
    socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    std::string host = endpoint_.host.find(':') != std::string::npos ? "[" + endpoint_.host + "]" : endpoint_.host;
    if (endpoint_.port != (endpoint_.secure ? 443 : 80)) host += ":" + std::to_string(endpoint_.port);
    auto self = this->shared_from_this();
    socket_.async_handshake(host, endpoint_.target, [self](beast::error_code error) {
      if (error) return self->fail(error.message());
      self->open_ = true;
      self->socket_.text(true);
      if (!self->outbox_.empty()) self->writeNext();
      self->readNext();
    });
  }

  void readNext() {
    if (closed_) return;
    auto self = this->shared_from_this();
    socket_.async_read(buffer_, [self](beast::error_code error, size_t) {
      if (error) {
        if (error == websocket::error::closed)
          return self->fail(error.message(), self->socket_.reason().code, std::string(self->socket_.reason().reason.data(), self->socket_.reason().reason.size()));
        return self->fail(error.message());
      }
      bool text = self->socket_.got_text();
      std::string message = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (text && !self->closed_ && self->events_.text) self->events_.text(std::move(message));
      self->readNext();
    });
  }

  void writeNext() {
    if (closed_ || outbox_.empty()) return;
    writing_ = true;
    auto self = this->shared_from_this();
    socket_.async_write(net::buffer(outbox_.front()), [self](beast::error_code error, size_t) {
      self->writing_ = false;
      if (auto code = std::exchange(self->closeAfterWrite_, std::nullopt)) {
        if (error) {
          beast::get_lowest_layer(self->socket_).close();
          return self->notifyClosed();
        }
        return self->finishClose(*code);
      }
      // Send errors are left to the read side, which sees the same broken connection.
      if (error) return;
      if (!self->outbox_.empty()) self->outbox_.pop_front();
      self->writeNext();
    });
  }

  net::io_context& io_;
  tcp::resolver resolver_;
  Socket socket_;
  const SignalEndpoint endpoint_;
  const SignalEvents events_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool open_ = false;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<uint16_t> closeAfterWrite_;
  std::function<void()> whenClosed_;
};

// A wss connection (SignalSocketTls.cpp).
std::shared_ptr<SignalConnection> connectTls(const SignalEndpoint& endpoint, SignalEvents events);

}  // namespace kelo::signalsocket
