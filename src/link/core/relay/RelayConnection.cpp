#include "link/core/relay/RelayConnection.h"

#include <gnutls/crypto.h>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <variant>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "link/core/LinkError.h"
#include "link/core/async/ClockWait.h"
#include "link/core/endpoint/Binding.h"

namespace kk_link::relay {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  asio::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

}  // namespace

std::string display_url(const endpoint::RelayConfig& relay) {
  if (!relay.token) return relay.url;
  std::string url = relay.url;
  size_t hash = url.find('#');
  std::string tail = hash == std::string::npos ? "" : url.substr(hash);
  if (hash != std::string::npos) url.erase(hash);
  return url + "?token=REDACTED" + tail;
}

RelayTarget relay_target(const endpoint::RelayConfig& relay) {
  auto fail = [&](const std::string& why) { return error::invalid("relay " + display_url(relay) + ": " + why); };
  RelayTarget t;
  std::string_view u = relay.url;
  if (u.starts_with("https://")) {
    u.remove_prefix(8);
  } else if (u.starts_with("http://")) {
    u.remove_prefix(7);
    t.tls = false;
    t.port = 80;
  } else {
    throw fail("scheme is not https or http");
  }
  std::string_view authority = u.substr(0, u.find_first_of("/#"));
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) port = authority.substr(close + 2);
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    t.host = std::string(authority.substr(0, c));
    port = authority.substr(c + 1);
  } else {
    t.host = std::string(authority);
  }
  if (t.host.empty()) throw fail("empty host");
  if (!port.empty()) {
    unsigned long p = std::stoul(std::string(port));
    if (p == 0 || p > 65535) throw fail("invalid port number");
    t.port = uint16_t(p);
  }
  // The token and the ids would cross the network in the clear.
  if (!t.tls && !loopbackHost(t.host)) throw fail("plain http only to loopback");
  return t;
}

RelayConnection::~RelayConnection() {
  if (tls_) gnutls_deinit(tls_);
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

ssize_t RelayConnection::push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  static_cast<RelayConnection*>(p)->out_.append(static_cast<const char*>(data), n);
  return ssize_t(n);
}

ssize_t RelayConnection::pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  auto* self = static_cast<RelayConnection*>(p);
  if (self->in_.empty()) {
    gnutls_transport_set_errno(self->tls_, EAGAIN);
    return -1;
  }
  n = std::min(n, self->in_.size());
  std::memcpy(data, self->in_.data(), n);
  self->in_.erase(0, n);
  return ssize_t(n);
}

asio::awaitable<void> RelayConnection::flush() {
  while (!out_.empty()) {
    std::string batch = std::exchange(out_, std::string());
    asio::error_code ec;
    size_t sent = co_await asio::async_write(socket_, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::in_progress) {
      // A Fast Open connect whose SYN took none of the data: the rest goes once it is open.
      co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
      out_.insert(0, batch, sent);
      continue;
    }
    if (ec) throw std::system_error(ec);
  }
}

bool RelayConnection::decrypt() {
  for (;;) {
    char plain[16384];
    ssize_t r = gnutls_record_recv(tls_, plain, sizeof plain);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) return true;
    if (r == 0) return false;
    if (r < 0) {
      if (!gnutls_error_is_fatal(int(r))) continue;
      return false;
    }
    reader_.feed(std::string_view(plain, size_t(r)));
  }
}

asio::awaitable<bool> RelayConnection::fill() {
  char buf[65536];
  asio::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || n == 0) co_return false;
  if (!tls_) {
    reader_.feed(std::string_view(buf, n));
    co_return true;
  }
  in_.append(buf, n);
  if (!decrypt()) co_return false;
  // Reading can owe the relay an answer (a key update).
  if (!out_.empty()) {
    auto guard = co_await writeLock_.lock();
    co_await flush();
  }
  co_return true;
}

asio::awaitable<void> RelayConnection::handshake(const RelayTarget& target, const RelayDialOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port), asio::use_awaitable);
  asio::error_code ec = asio::error::host_not_found;
  for (const auto& entry : results) {
    socket_.close(ec);
    socket_.open(entry.endpoint().protocol());
    // A repeat connection carries the TLS hello in its SYN (TCP Fast Open, with the cookie the
    // kernel kept from the last one) where the relay's host allows it: a round trip less.
    int one = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
    co_await socket_.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
  }
  if (ec) throw std::system_error(ec);
  socket_.set_option(asio::ip::tcp::no_delay(true));
  if (target.tls) {
    gnutls_certificate_allocate_credentials(&creds_);
    int rc = options.caFile ? gnutls_certificate_set_x509_trust_file(creds_, options.caFile->c_str(), GNUTLS_X509_FMT_PEM)
                            : gnutls_certificate_set_x509_system_trust(creds_);
    if (rc <= 0) throw error::LinkError(error::ErrorKind::Connect, "no trusted certificates");
    gnutls_init(&tls_, GNUTLS_CLIENT);
    gnutls_priority_set_direct(tls_, kPriority, nullptr);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds_);
    asio::error_code ec;
    asio::ip::make_address(target.host, ec);
    if (ec) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, target.host.data(), target.host.size());
    gnutls_session_set_verify_cert(tls_, target.host.c_str(), 0);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())), unsigned(kAlpn.size())};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_transport_set_ptr(tls_, this);
    gnutls_transport_set_push_function(tls_, push);
    gnutls_transport_set_pull_function(tls_, pull);
    for (;;) {
      rc = gnutls_handshake(tls_);
      co_await flush();
      if (rc == GNUTLS_E_SUCCESS) break;
      if (gnutls_error_is_fatal(rc)) {
        std::string why = rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR ? "certificate not trusted" : gnutls_strerror(rc);
        throw error::LinkError(error::ErrorKind::Connect, "TLS: " + why);
      }
      char buf[16384];
      size_t n = co_await socket_.async_read_some(asio::buffer(buf), asio::use_awaitable);
      in_.append(buf, n);
    }
    gnutls_datum_t chosen{};
    if (gnutls_alpn_get_selected_protocol(tls_, &chosen) < 0 ||
        std::string_view(reinterpret_cast<char*>(chosen.data), chosen.size) != kAlpn)
      throw error::LinkError(error::ErrorKind::Connect, "TLS: relay did not choose kelo-relay/1");
    if (gnutls_prf_rfc5705(tls_, kExporterLabel.size(), kExporterLabel.data(), 0, nullptr, exporter_.size(),
                           exporter_.data()) < 0)
      throw error::LinkError(error::ErrorKind::Connect, "TLS: no exporter");
    // The relay may send its first frames right behind its Finished, and the last read of the
    // handshake may have brought them: they wait in in_ for no further bytes to come.
    if (!decrypt()) closed_ = true;
  }
}

asio::awaitable<std::unique_ptr<RelayConnection>> RelayConnection::connect(asio::any_io_executor ex,
                                                                           const endpoint::RelayConfig& relay,
                                                                           std::string secretKey,
                                                                           RelayDialOptions options) {
  RelayTarget target = relay_target(relay);
  std::unique_ptr<RelayConnection> c(new RelayConnection(ex));
  c->url_ = relay.url;
  auto fail = [&](const std::string& why) {
    return error::LinkError(error::ErrorKind::Connect, "relay " + display_url(relay) + ": " + why);
  };
  // Returns its fault rather than throwing it: `||` would wait for the timer past a throw.
  auto steps = [&]() -> asio::awaitable<std::exception_ptr> {
    try {
      co_await c->steps(relay, secretKey, target, options);
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  };
  try {
    auto r = co_await (steps() || runtime::sleep_for(options.timeoutSeconds));
    if (r.index() == 1) throw fail("timed out");
    if (auto e = std::get<0>(r)) std::rethrow_exception(e);
  } catch (const error::LinkError& e) {
    if (e.message().starts_with("relay ")) throw;
    throw fail(e.message());
  } catch (const std::system_error& e) {
    throw fail(e.code().message());
  }
  co_return c;
}

asio::awaitable<void> RelayConnection::steps(const endpoint::RelayConfig& relay, const std::string& secretKey,
                                             const RelayTarget& target, const RelayDialOptions& options) {
  auto fail = [&](const std::string& why) {
    return error::LinkError(error::ErrorKind::Connect, "relay " + display_url(relay) + ": " + why);
  };
  auto refused = [&](const std::string& why) {
    return RelayRefused("relay " + display_url(relay) + ": refused (" + why + ")", why);
  };
  auto* c = this;
  {
    co_await c->handshake(target, options);
    auto first = co_await c->read();
    if (!first) throw fail("closed before its challenge");
    if (first->type == FrameType::refused) throw refused(first->payload);
    if (first->type != FrameType::challenge) throw fail(std::string("expected challenge, got ") + name(first->type));
    co_await c->write(hello(binding::link_public_key(secretKey), sign_auth(secretKey, first->peer, c->exporter_),
                            relay.token.value_or("")));
    if (!options.awaitWelcome) co_return;
    auto answer = co_await c->read();
    if (!answer) throw fail("closed during authentication");
    if (answer->type == FrameType::refused) throw refused(answer->payload);
    if (answer->type != FrameType::welcome) throw fail(std::string("expected welcome, got ") + name(answer->type));
  }
}

asio::awaitable<void> RelayConnection::write_encoded(std::string bytes) {
  auto guard = co_await writeLock_.lock();
  if (closed_) throw error::closed("relay connection closed");
  if (tls_) {
    std::string_view rest(bytes);
    while (!rest.empty()) {
      ssize_t r = gnutls_record_send(tls_, rest.data(), rest.size());
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r < 0) throw error::closed(std::string("relay connection: ") + gnutls_strerror(int(r)));
      rest.remove_prefix(size_t(r));
    }
  } else if (out_.empty()) {
    out_ = std::move(bytes);
  } else {
    out_ += bytes;
  }
  try {
    co_await flush();
  } catch (const std::system_error& e) {
    closed_ = true;
    throw error::closed("relay connection: " + e.code().message());
  }
}

asio::awaitable<std::optional<Frame>> RelayConnection::read() {
  for (;;) {
    if (auto f = reader_.next()) co_return f;
    if (closed_) co_return std::nullopt;
    // The end can come in the same read as the last frames (a refusal and the relay's TLS
    // close together): those are still read out first.
    if (!co_await fill()) closed_ = true;
  }
}

asio::awaitable<FrameReader*> RelayConnection::frames() {
  FrameReader* out = &reader_;
  bool first = !std::exchange(handedBuffered_, true);
  // The first call hands out what the handshake's reads brought past its own frames.
  if (first && reader_.buffered() > 0) {
  } else if (closed_) {
    out = nullptr;
  } else {
    // The end can come in the same read as the last frames: those are handed out first.
    bool more = co_await fill();
    if (!more) closed_ = true;
  }
  co_return out;
}

void RelayConnection::end_sending() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void RelayConnection::close() {
  closed_ = true;
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace kk_link::relay
