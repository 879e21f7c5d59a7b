#include "link/core/server/RtcOffers.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "link/core/Log.h"
#include "link/core/async/ClockWait.h"
#include "link/core/async/Runtime.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/rtc/Sdp.h"
#include "link/core/rtc/signal/AnswerSigning.h"
#include "link/core/rtc/signal/SdpText.h"

namespace kk_link::server {

using namespace asio::experimental::awaitable_operators;
using error::DenyCode;
using error::ErrorKind;
using error::LinkError;
using rtc::signal::RtcAnswer;
using rtc::signal::RtcOffer;

namespace {

constexpr double kConnectLimit = 10;
constexpr size_t kMaxRestartToken = 128;

guard::Source source_key(const guard::Guard& g, const std::optional<asio::ip::address>& source) {
  return source ? g.source_of(*source) : guard::Source::none();
}

LinkError blocked() { return LinkError(DenyCode::rateLimited, "blocked"); }

// Answer SDP as it may leave: only addresses the hub announces, loopback only for loopback
// offers, and NAT64 twins of public IPv4 ones.
std::string answer_sdp(rtc::hub::Hub& hub, std::string_view sdp, bool offerHasLoopback) {
  std::string kept = rtc::signal::filter_candidates(sdp, [&](const rtc::SocketAddr& a) { return hub.announces(a); });
  return rtc::signal::with_nat64(rtc::signal::loopback_only_for_loopback(kept, offerHasLoopback));
}

void check_sdp(std::string_view sdp) {
  try {
    rtc::Sdp::parse(sdp, rtc::SdpType::offer);
  } catch (const std::exception& e) {
    throw LinkError(ErrorKind::InvalidArgument, std::string("offer SDP: ") + e.what());
  }
}

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

std::string accept_rtc_offer(const Listener& listener, std::string_view offerJson,
                             std::optional<asio::ip::address> source) {
  auto state = listener.state();
  if (!state) throw LinkError(ErrorKind::Closed, "not listening");
  auto ep = state->endpoint.lock();
  if (!ep || !ep->rtc_hub()) throw LinkError(ErrorKind::InvalidArgument, "rtc is not enabled");
  const auto& key = state->options->identityKey;
  if (!key) throw LinkError(ErrorKind::InvalidArgument, "rtc needs the identity (rtc_identity)");
  rtc::hub::Hub& hub = *ep->rtc_hub();
  RtcOffer offer = RtcOffer::parse(offerJson);
  if (source) source = path::unmap(*source);
  std::string endpointId = kelo::hexDecode(ep->id()).value_or("");
  if (offer.restart) return restart_rtc(*state, hub, *key, endpointId, offer, source);

  guard::Guard& g = *state->guard;
  guard::Source src = source_key(g, source);
  if (source && g.is_blocked_as(guard::Kind::WebRtc, src)) throw blocked();
  auto fingerprint = rtc::signal::sdp_fingerprint(offer.offer);
  if (!fingerprint) throw LinkError(ErrorKind::InvalidArgument, "offer without a sha-256 DTLS fingerprint");
  auto usable = rtc::signal::usable_offer(offer.offer);
  bool loopback = rtc::signal::has_loopback(usable.candidates);
  check_sdp(usable.sdp);
  auto machine = hub.new_rtc(hub.now());
  for (const auto& c : hub.candidates()) {
    try {
      machine->add_local_candidate(c);
    } catch (const rtc::RtcError&) {
      // An address no peer can reach is simply not offered.
    }
  }
  std::string answerSdp;
  try {
    answerSdp = machine->accept_offer(usable.sdp, hub.now());
  } catch (const std::exception& e) {
    throw LinkError(ErrorKind::InvalidArgument, std::string("offer: ") + e.what());
  }
  std::string ours = rtc::signal::fingerprint_string(
      std::string_view(reinterpret_cast<const char*>(machine->local_fingerprint().data()), machine->local_fingerprint().size()));
  auto bound = binding::sign_binding_with(*key, endpointId);
  RtcAnswer answer = rtc::signal::sign_answer(*key, bound, offer.offer, answer_sdp(hub, answerSdp, loopback), ours);

  auto admission = g.admit_offer(source, src);
  if (auto* refusal = std::get_if<guard::Refusal>(&admission)) {
    if (*refusal == guard::Refusal::Blocked) throw blocked();
    throw LinkError(DenyCode::busy, "too many sessions");
  }
  auto permit = std::get<guard::PermitPtr>(std::move(admission));

  auto peer = rtc::peer::Peer::start(ep->rtc_hub(), true, std::move(machine), usable.candidates, "dtls-" + *fingerprint);
  peer->open_negotiated();
  if (offer.rk && rtc::signal::valid_restart_key(*offer.rk)) {
    std::lock_guard hold(state->restartMutex);
    std::erase_if(state->restarts, [](const auto& entry) {
      auto p = entry.second.lock();
      return !p || p->is_ended();
    });
    state->restarts[*offer.rk] = peer;
    answer.restarts = true;
  }
  asio::co_spawn(runtime::runtime().executor(), handle_rtc(state, peer, source, std::move(permit)), asio::detached);
  return answer.to_json();
}

std::string restart_rtc(ServeState& state, rtc::hub::Hub& hub, const binding::IdentitySigner& signer,
                        std::string_view endpointId, const RtcOffer& offer, const std::optional<asio::ip::address>& source) {
  guard::Guard& g = *state.guard;
  guard::Source src = source_key(g, source);
  if (!src.is_none() && g.is_blocked_as(guard::Kind::WebRtc, src)) throw blocked();
  std::shared_ptr<rtc::peer::Peer> peer;
  if (offer.restart->size() <= kMaxRestartToken) {
    std::string key = kelo::crypto::sha256Hex(*offer.restart);
    std::lock_guard hold(state.restartMutex);
    if (auto it = state.restarts.find(key); it != state.restarts.end()) {
      peer = it->second.lock();
      state.restarts.erase(it);
    }
  }
  auto fingerprint = rtc::signal::sdp_fingerprint(offer.offer);
  if (!peer || peer->is_ended() || !fingerprint || peer->remote_id() != "dtls-" + *fingerprint) {
    failed(state, guard::Kind::WebRtc, src, "unknown rtc restart");
    throw LinkError(ErrorKind::InvalidArgument, "no connection to restart");
  }
  auto usable = rtc::signal::usable_offer(offer.offer);
  bool loopback = rtc::signal::has_loopback(usable.candidates);
  check_sdp(usable.sdp);
  std::string answerSdp = peer->renegotiate(usable.sdp, usable.candidates);
  const auto& fp = peer->with_rtc([](rtc::Connection& c) { return c.local_fingerprint(); });
  std::string ours = rtc::signal::fingerprint_string(std::string_view(reinterpret_cast<const char*>(fp.data()), fp.size()));
  auto bound = binding::sign_binding_with(signer, endpointId);
  RtcAnswer answer = rtc::signal::sign_answer(signer, bound, offer.offer, answer_sdp(hub, answerSdp, loopback), ours);
  if (offer.rk && rtc::signal::valid_restart_key(*offer.rk)) {
    std::lock_guard hold(state.restartMutex);
    state.restarts[*offer.rk] = peer;
    answer.restarts = true;
  }
  log::log(log::LogLevel::info, "link: rtc restart of " + peer->remote_id() + " (" +
                                    std::to_string(count(offer.offer, "a=candidate")) + " candidates)");
  return answer.to_json();
}

asio::awaitable<void> handle_rtc(std::shared_ptr<ServeState> state, std::shared_ptr<rtc::peer::Peer> peer,
                                 std::optional<asio::ip::address> source, guard::PermitPtr permit) {
  const ServerOptions& opt = *state->options;
  auto conn = std::make_shared<rtc::peer::RtcConn>(peer);
  Incoming h;
  h.media = std::make_unique<kk_link_media::server::ServerMedia>(opt.media);
  h.bitrate = cc::TargetBitrate::with_media(h.media->target_cell());
  guard::Source src = source_key(*state->guard, source);
  auto restarts = peer->watch_restarts();
  std::optional<transport::Stream> control;
  // An ICE restart before the connection is up gives it the full time again.
  for (double deadline = runtime::clock().now() + kConnectLimit;;) {
    auto raced = co_await (permit->sent_away() || peer->control_stream() || runtime::sleep_until(deadline) ||
                           restarts.changed());
    if (raced.index() == 0) {
      conn->close(session::CloseCode::busy, "busy");
      co_return;
    }
    if (raced.index() == 2) {
      log::log(log::LogLevel::debug, "link: rtc offer from " + (source ? source->to_string() : std::string("?")) +
                                         ": not connected within 10 s");
      failed(*state, guard::Kind::WebRtc, src, "rtc connect timeout");
      conn->close(session::CloseCode::protocol, "not connected in time");
      co_return;
    }
    if (raced.index() == 3) {
      deadline = runtime::clock().now() + kConnectLimit;
      continue;
    }
    control = std::get<1>(std::move(raced));
    break;
  }
  if (!control) co_return;
  if (auto remote = conn->remote_addr()) h.sourceAddr = path::socket_text(remote->address(), remote->port());
  h.conn = conn;
  h.permit = std::move(permit);
  h.path = conn->path({}).kind;
  h.source = src;
  h.kind = guard::Kind::WebRtc;
  h.control = std::move(*control);
  h.webRtc = true;
  co_await serve(state, std::move(h));
}

}  // namespace kk_link::server
