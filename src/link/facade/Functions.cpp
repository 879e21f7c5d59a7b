#include "link/facade/Functions.h"

#include "base/text/Encoding.h"
#include "link/core/CloseInfo.h"
#include "link/core/Log.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/facade/impl/Convert.h"
#include "link/facade/impl/Handles.h"
#include "link/facade/impl/Run.h"

namespace kk_link_ffi {

namespace core = kk_link;

namespace {

std::optional<asio::ip::address> ip_of(const std::string& text) {
  asio::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

// Checks and converts before anything is bound, in the order the caller's mistakes are told.
core::endpoint::EndpointConfig core_config(const EndpointConfig& c) {
  if (c.secretKey.size() != 32)
    throw LinkError(ErrorKind::InvalidArgument, "a link key is 32 bytes, not " + std::to_string(c.secretKey.size()));
  core::endpoint::EndpointConfig out;
  out.role = c.role == Role::server ? core::endpoint::Role::server : core::endpoint::Role::client;
  out.secretKey = c.secretKey;
  out.port = c.port;
  out.relays = c.relays;
  out.portmapper = c.portmapper;
  out.start_bitrate = 3'500'000;
  for (const auto& text : c.bindIps) {
    auto a = ip_of(text);
    if (!a) throw LinkError(ErrorKind::InvalidArgument, "bind_ips: " + text + " is not an IP address");
    out.bindIps.push_back(*a);
  }
  if (c.guard) {
    for (const auto& text : c.guard->exempt) {
      auto a = ip_of(text);
      if (!a) throw LinkError(ErrorKind::InvalidArgument, "guard exempt: " + text + " is not an IP address");
      out.guard.exempt.push_back(*a);
    }
    out.guard.failureLimit = c.guard->failureLimit;
    out.guard.failureWindowMs = std::chrono::milliseconds(c.guard->failureWindowMs);
    out.guard.cooldownMs = std::chrono::milliseconds(c.guard->cooldownMs);
    out.guard.maxSessions = c.guard->maxSessions;
    out.guard.maxUnauthenticated = c.guard->maxUnauthenticated;
  }
  if (c.rtcPort) out.rtc = core::endpoint::RtcSettings{*c.rtcPort, c.rtcStunServers, c.rtcExternalOnly};
  out.relayCa = c.relayCa;
  out.guard.maxPerSource = 2;
  out.guard.maxPending = 32;
  out.guard.exemptLoopback = true;
  return out;
}

auto bind_task(const EndpointConfig& config) {
  return [core = core_config(config)]() -> asio::awaitable<std::shared_ptr<LinkEndpoint>> {
    auto ep = co_await core::endpoint::Endpoint::bind(core);
    auto impl = std::make_shared<LinkEndpoint::Impl>();
    if (ep->rtc_hub()) impl->rtcPort = ep->rtc_hub()->port();
    impl->endpoint = std::move(ep);
    co_return std::make_shared<LinkEndpoint>(std::move(impl));
  };
}

class SinkAdapter {
 public:
  explicit SinkAdapter(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}
  void operator()(core::log::LogLevel level, std::string_view text) const {
    try {
      sink_->log(LogLevel(uint8_t(level)), std::string(text));
    } catch (...) {
      // A sink that throws loses its line; the logging thread goes on.
    }
  }

 private:
  std::shared_ptr<LogSink> sink_;
};

}  // namespace

std::shared_ptr<LinkEndpoint> bindEndpoint(const EndpointConfig& config) { return impl::block(bind_task(config)); }

void bindEndpoint(const EndpointConfig& config, Completion<std::shared_ptr<LinkEndpoint>> done) {
  try {
    impl::later(bind_task(config), std::move(done));
  } catch (const LinkError& e) {
    if (done) done(e);
  }
}

std::string closeCodeName(uint64_t code) { return core::session::close_code_name(code); }

GuardSettings defaultGuardSettings() { return GuardSettings{}; }

Bytes generateLinkKey() { return core::binding::generate_link_key(); }

std::string identityFingerprint(const Bytes& identityKey) {
  return impl::now([&] { return core::binding::identity_fingerprint(identityKey); });
}

std::string linkPublicKey(const Bytes& secretKey) {
  if (secretKey.size() != 32)
    throw LinkError(ErrorKind::InvalidArgument, "a link key is 32 bytes, not " + std::to_string(secretKey.size()));
  return impl::now([&] { return kelo::hexEncode(core::binding::link_public_key(secretKey)); });
}

std::string linkVersion() { return "0.1.0"; }

Bytes loadOrCreateLinkKey(const std::string& path) {
  return impl::now([&] { return core::binding::load_or_create_link_key(path); });
}

void setLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) {
    core::log::set_log_sink(nullptr);
    return;
  }
  core::log::set_log_sink(std::make_shared<const core::log::LogSink>(SinkAdapter(std::move(sink))));
}

Binding signBinding(const Bytes& identityKey, const std::string& linkPublicKey) {
  return impl::now([&] {
    std::string id = core::binding::parse_endpoint_id(linkPublicKey);
    return impl::from_core(core::binding::sign_binding(identityKey, id));
  });
}

std::string verifyBinding(const Binding& binding, const std::string& fingerprint) {
  return impl::now([&] { return kelo::hexEncode(core::binding::verify_binding(impl::to_core(binding), fingerprint)); });
}

void shutdownLink() { core::runtime::shutdown(); }

}  // namespace kk_link_ffi
