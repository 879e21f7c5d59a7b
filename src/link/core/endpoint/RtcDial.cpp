#include "link/core/endpoint/RtcDial.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/text/Encoding.h"
#include "link/core/Log.h"
#include "link/core/async/ClockWait.h"
#include "link/core/async/OneShot.h"
#include "link/core/async/Runtime.h"
#include "link/core/rtc/Sdp.h"
#include "link/core/rtc/peer/Peer.h"
#include "link/core/rtc/signal/AnswerSigning.h"
#include "link/core/rtc/signal/RtcRecords.h"
#include "link/core/rtc/signal/SdpText.h"

namespace kk_link::client {

using namespace asio::experimental::awaitable_operators;
using error::ErrorKind;
using error::LinkError;

namespace {

struct SignalResult {
  std::string answer;
  std::exception_ptr error;
};

}  // namespace

asio::awaitable<session::Session> dial_rtc(std::shared_ptr<endpoint::Endpoint> ep, RtcSignal signal, session::Hello hello,
                                           std::string pin, DialOptions options) {
  const auto& hub = ep->rtc_hub();
  if (!hub) throw LinkError(ErrorKind::InvalidArgument, "no rtc socket");
  auto machine = hub->new_rtc(hub->now());
  for (const auto& c : hub->candidates()) {
    try {
      machine->add_local_candidate(c);
    } catch (const rtc::RtcError&) {
      // An address no peer can reach is simply not offered.
    }
  }
  uint16_t control = machine->add_channel(rtc::peer::control_config());
  uint16_t dgram = machine->add_channel(rtc::peer::dgram_config());
  rtc::signal::RtcOffer offer;
  offer.offer = machine->create_offer(hub->now());
  if (offer.offer.empty()) throw LinkError(ErrorKind::Connect, "rtc: no offer");
  offer.device = {hello.device.id, hello.device.name};
  kelo::Clock& clock = runtime::clock();
  double started = clock.now();
  double deadline = started + options.connectTimeout;

  // The signaller runs on its own task so that the deadline can win the race.
  auto box = std::make_shared<sync::OneShot<std::shared_ptr<SignalResult>>>();
  asio::co_spawn(
      runtime::runtime().executor(),
      [](RtcSignal s, std::string json, auto out) -> asio::awaitable<void> {
        auto r = std::make_shared<SignalResult>();
        try {
          r->answer = co_await s(std::move(json));
        } catch (...) {
          r->error = std::current_exception();
        }
        out->set(r);
      }(std::move(signal), offer.to_json(), box),
      asio::detached);
  auto raced = co_await (box->wait() || runtime::sleep_until(clock, deadline));
  if (raced.index() == 1) throw LinkError(ErrorKind::Timeout, "rtc signaling");
  auto result = std::get<0>(raced);
  if (result->error) {
    try {
      std::rethrow_exception(result->error);
    } catch (const LinkError&) {
      throw;
    } catch (const std::exception& e) {
      throw LinkError(ErrorKind::Connect, std::string("signal: ") + e.what());
    }
  }
  auto answer = rtc::signal::RtcAnswer::parse(result->answer);
  std::string serverId = rtc::signal::verify_answer(answer, offer.offer, pin);
  auto usable = rtc::signal::usable_offer(answer.answer);
  try {
    rtc::Sdp::parse(usable.sdp, rtc::SdpType::answer);
  } catch (const std::exception& e) {
    throw LinkError(ErrorKind::Protocol, std::string("answer SDP: ") + e.what());
  }
  try {
    machine->apply_answer(usable.sdp, hub->now());
  } catch (const std::exception& e) {
    throw LinkError(ErrorKind::Protocol, std::string("answer: ") + e.what());
  }
  auto peer = rtc::peer::Peer::start(hub, false, std::move(machine), usable.candidates, kelo::hexEncode(serverId));
  peer->adopt_negotiated(control, dgram);
  auto conn = std::make_shared<rtc::peer::RtcConn>(peer);

  auto up = co_await (peer->control_stream() || runtime::sleep_until(clock, deadline));
  if (up.index() == 1) {
    conn->close(session::CloseCode::normal, "connect timeout");
    throw LinkError(ErrorKind::Timeout, "rtc connect");
  }
  auto stream = std::get<0>(std::move(up));
  if (!stream) throw LinkError(ErrorKind::Connect, "rtc: closed while connecting");
  log::log(log::LogLevel::debug,
           "link: rtc connected in " + std::to_string(int64_t((clock.now() - started) * 1000)) + " ms");
  cc::TargetBitrate cell = cc::TargetBitrate::make(ep->start_bitrate());
  ClientSide side;
  side.iface = ep->iface_cell();
  side.nextSessionId = [ep] { return ep->next_session_id(); };
  side.webRtc = true;
  co_return co_await client_handshake(conn, std::move(*stream), std::move(hello), options, cell, side);
}

}  // namespace kk_link::client
