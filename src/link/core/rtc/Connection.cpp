#include "link/core/rtc/Connection.h"

#include <openssl/rand.h>

namespace kk_link::rtc {

namespace {

bool is_dtls(ByteView d) { return !d.empty() && d[0] >= 20 && d[0] <= 63; }

}  // namespace

Connection::Connection(RtcSettings settings, double now)
    : settings_(std::move(settings)), ice_(IceRole::controlled, settings_.ice, now), now_(now) {
  if (!settings_.certificate) settings_.certificate = Certificate::generate();
  uint64_t id = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&id), sizeof id);
  session_id_ = std::to_string(id >> 2);
  next_stats_ = now + settings_.stats_interval;
}

Connection::~Connection() = default;

void Connection::add_local_candidate(const Candidate& candidate) { ice_.add_local_candidate(candidate); }

SessionDescription Connection::local_description(SdpType type) const {
  SessionDescription d;
  d.type = type;
  d.session_id = session_id_;
  d.session_version = version_;
  d.ufrag = ice_.local_ufrag();
  d.pwd = ice_.local_pwd();
  d.fingerprint = local_fingerprint();
  d.max_message_size = settings_.max_message_size;
  d.candidates = ice_.local_candidates();
  return d;
}

std::string Connection::create_offer(double now) {
  now_ = now;
  ice_.set_role(IceRole::controlling);
  auto d = local_description(SdpType::offer);
  d.setup = SetupRole::actpass;
  pending_offer_ = d;
  return Sdp::write(d);
}

std::string Connection::restart_offer(double now) {
  now_ = now;
  ice_.restart();
  ++version_;
  auto d = local_description(SdpType::offer);
  // A restart keeps the DTLS session: the offer says which role we already hold.
  d.setup = setup_.value_or(SetupRole::actpass);
  pending_offer_ = d;
  return Sdp::write(d);
}

void Connection::apply_answer(std::string_view sdp, double now) {
  now_ = now;
  if (!pending_offer_) throw RtcError("SDP: an answer without an offer");
  auto remote = Sdp::parse(sdp, SdpType::answer);
  if (remote_ && remote.fingerprint != remote_->fingerprint)
    throw RtcError("SDP: the peer's fingerprint changed");
  if (!setup_) setup_ = remote.setup == SetupRole::active ? SetupRole::passive : SetupRole::active;
  pending_offer_.reset();
  apply_remote(remote, now);
  pump(now);
}

std::string Connection::accept_offer(std::string_view sdp, double now) {
  now_ = now;
  auto remote = Sdp::parse(sdp, SdpType::offer);
  if (remote_ && remote.fingerprint != remote_->fingerprint)
    throw RtcError("SDP: the peer's fingerprint changed");
  bool restart = remote_ && remote.ufrag != remote_->ufrag;
  if (!setup_) {
    ice_.set_role(IceRole::controlled);
    // Active when the offer lets us choose: we start DTLS as soon as a pair works.
    setup_ = remote.setup == SetupRole::active ? SetupRole::passive : SetupRole::active;
  } else if (restart) {
    ice_.restart();
    ++version_;
  }
  auto d = local_description(SdpType::answer);
  d.setup = *setup_;
  d.mid = remote.mid;
  d.bundle = remote.bundle;
  d.sctp_port = remote.sctp_port;
  d.other_media = remote.other_media;
  d.application_index = remote.application_index;
  apply_remote(remote, now);
  pump(now);
  return Sdp::write(d);
}

void Connection::apply_remote(const SessionDescription& remote, double now) {
  bool first = !remote_;
  remote_ = remote;
  ice_.set_remote(remote.ufrag, remote.pwd, remote.candidates, now);
  if (first) {
    events_.push_back(rtc_event::IceStateChanged{IceState::checking});
    bool client = *setup_ == SetupRole::active;
    dtls_ = std::make_unique<Dtls>(settings_.certificate, client ? DtlsRole::client : DtlsRole::server,
                                   remote.fingerprint);
    Sctp::Settings s;
    s.buffer_size = settings_.sctp_buffer;
    s.max_receive = settings_.max_message_size;
    sctp_ = std::make_unique<Sctp>(s);
    // RFC 8841: without the attribute, 64 KiB; 0 means any size, which we cap at our own.
    uint64_t max = remote.max_message_size ? remote.max_message_size : settings_.max_message_size;
    sctp_->set_max_send(std::min(max, settings_.max_message_size));
  }
}

bool Connection::accepts(const Input& input) const {
  if (closed_) return false;
  if (Stun::looks_like(input.data)) {
    try {
      return ice_.accepts(Stun::parse(input.data));
    } catch (const RtcError&) {
      return false;
    }
  }
  return ice_.knows(input.source);
}

void Connection::handle_input(const Input& input, double now) {
  now_ = now;
  if (closed_) return;
  if (Stun::looks_like(input.data)) {
    try {
      auto m = Stun::parse(input.data);
      ice_.handle_stun(m, input.data, input.source, input.destination, now);
    } catch (const RtcError&) {
      return;  // not for us, or broken: a live connection ignores it
    }
  } else if (is_dtls(input.data) && dtls_ && ice_.knows(input.source)) {
    dtls_->handle_datagram(input.data);
  }
  pump(now);
}

void Connection::handle_timeout(double now) {
  now_ = now;
  if (closed_) return;
  ice_.handle_timeout(now);
  if (dtls_ && !dtls_->connected()) dtls_->handle_timeout();
  if (sctp_) sctp_->advance_time(now);
  if (closing_ && now - closing_since_ >= 1.0) {
    if (dtls_) dtls_->close();
    closed_ = true;
    pump(now);
    events_.push_back(rtc_event::Closed{});
    return;
  }
  if (now >= next_stats_) {
    next_stats_ = now + settings_.stats_interval;
    events_.push_back(rtc_event::Stats{ice_.rtt(), ice_.selected()});
  }
  pump(now);
}

std::optional<double> Connection::next_timeout() const {
  if (closed_) return std::nullopt;
  double next = next_stats_;
  if (auto t = ice_.next_timeout()) next = std::min(next, *t);
  if (dtls_ && !dtls_->connected())
    if (auto t = dtls_->timeout()) next = std::min(next, now_ + *t);
  if (sctp_ && (connected_ || dtls_->connected())) next = std::min(next, now_ + Sctp::kTick);
  if (closing_) next = std::min(next, closing_since_ + 1.0);
  return std::max(next, now_);
}

void Connection::fail(std::string reason) {
  if (failed_) return;
  failed_ = true;
  events_.push_back(rtc_event::Failed{std::move(reason)});
}

void Connection::start_transport() {
  if (!dtls_ || !ice_.selected()) return;
  if (dtls_->role() == DtlsRole::client) dtls_->start();
}

void Connection::pump(double now) {
  for (auto s : ice_.take_state_changes()) events_.push_back(rtc_event::IceStateChanged{s});
  for (auto& t : ice_.take_transmits()) out_.push_back({t.source, t.destination, std::move(t.data), t.hops});
  if (!dtls_ || failed_) return;
  start_transport();
  for (int round = 0; round < 16; ++round) {
    bool moved = false;
    for (auto& record : dtls_->take_received()) {
      moved = true;
      sctp_->handle_packet(record);
    }
    for (auto& packet : sctp_->take_packets()) {
      moved = true;
      dtls_->send(packet);
    }
    for (auto& e : sctp_->take_events()) {
      moved = true;
      switch (e.kind) {
        case Sctp::Event::Kind::connected:
          connected_ = true;
          events_.push_back(rtc_event::Connected{});
          for (auto& [id, ch] : channels_) {
            if (!ch.config.negotiated_id && !ch.announced) {
              ch.announced = true;
              sctp_->send(id, Dcep::kPpidControl, Dcep::encode_open(ch.config), {true, std::nullopt});
            }
            if (!ch.open) {
              ch.open = true;
              events_.push_back(rtc_event::ChannelOpen{id, ch.config.label, ch.config.protocol, false});
            }
          }
          break;
        case Sctp::Event::Kind::message: on_sctp_message(e.stream, e.ppid, std::move(e.data)); break;
        case Sctp::Event::Kind::stream_reset: {
          auto it = channels_.find(e.stream);
          if (it != channels_.end()) {
            if (!it->second.closing) sctp_->reset_stream(e.stream);
            channels_.erase(it);
            events_.push_back(rtc_event::ChannelClosed{e.stream});
          }
          break;
        }
        case Sctp::Event::Kind::buffered_low: events_.push_back(rtc_event::BufferedAmountLow{e.stream}); break;
        case Sctp::Event::Kind::closed:
          if (!closed_) {
            closed_ = true;
            dtls_->close();
            for (auto& d : dtls_->take_datagrams())
              if (auto s = ice_.selected()) out_.push_back({s->first, s->second, std::move(d)});
            events_.push_back(rtc_event::Closed{});
          }
          break;
      }
    }
    if (!moved) break;
  }
  // SCTP starts once DTLS is up; both ends connect and SCTP resolves the crossing INITs.
  if (dtls_->connected() && !connected_ && !sctp_->connected() && !sctp_started_) {
    sctp_started_ = true;
    sctp_->connect(remote_ ? remote_->sctp_port : Sctp::kPort);
    return pump(now);
  }
  if (auto& f = dtls_->failure()) fail(*f);
  if (dtls_->closed() && !closed_ && !closing_) {
    closed_ = true;
    events_.push_back(rtc_event::Closed{});
  }
  auto selected = ice_.selected();
  for (auto& d : dtls_->take_datagrams())
    if (selected) out_.push_back({selected->first, selected->second, std::move(d)});
}

void Connection::on_sctp_message(uint16_t stream, uint32_t ppid, Bytes data) {
  if (ppid == Dcep::kPpidControl) {
    Dcep::Message m;
    try {
      m = Dcep::parse(data);
    } catch (const RtcError&) {
      return;
    }
    if (auto* open = std::get_if<Dcep::Open>(&m)) {
      if (channels_.count(stream)) return;  // a stream already in use cannot open again
      Channel ch;
      ch.config = open->config;
      ch.open = true;
      channels_[stream] = ch;
      sctp_->send(stream, Dcep::kPpidControl, Dcep::encode_ack(), {true, std::nullopt});
      events_.push_back(rtc_event::ChannelOpen{stream, ch.config.label, ch.config.protocol, true});
    }
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end() || it->second.closing) return;
  bool binary = ppid == Dcep::kPpidBinary || ppid == Dcep::kPpidBinaryEmpty;
  if (ppid == Dcep::kPpidStringEmpty || ppid == Dcep::kPpidBinaryEmpty) data.clear();
  else if (ppid != Dcep::kPpidString && ppid != Dcep::kPpidBinary) return;
  events_.push_back(rtc_event::ChannelData{stream, std::move(data), binary});
}

uint16_t Connection::add_channel(const ChannelConfig& config) {
  uint16_t id;
  if (config.negotiated_id) {
    id = *config.negotiated_id;
    if (channels_.count(id)) throw RtcError("channel: id " + std::to_string(id) + " is in use");
  } else {
    if (!setup_) throw RtcError("channel: the DTLS role is not known yet");
    id = Dcep::first_stream(*setup_ == SetupRole::active);
    while (channels_.count(id)) id = uint16_t(id + 2);
    if (id >= 1024) throw RtcError("channel: no stream id left");
  }
  Channel ch;
  ch.config = config;
  channels_[id] = ch;
  if (connected_) {
    if (!config.negotiated_id) {
      channels_[id].announced = true;
      sctp_->send(id, Dcep::kPpidControl, Dcep::encode_open(config), {true, std::nullopt});
    }
    channels_[id].open = true;
    events_.push_back(rtc_event::ChannelOpen{id, config.label, config.protocol, false});
    pump(now_);
  }
  return id;
}

Connection::WriteResult Connection::write(uint16_t id, ByteView data, bool binary) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing || closed_ || failed_)
    return {WriteStatus::error, "channel closed"};
  if (!it->second.open || !sctp_) return {WriteStatus::not_ready, {}};
  static const uint8_t zero = 0;
  // An empty message travels as one byte with its own PPID (RFC 8831 section 6.6).
  ByteView payload = data.empty() ? ByteView(&zero, 1) : data;
  uint32_t ppid = data.empty() ? (binary ? Dcep::kPpidBinaryEmpty : Dcep::kPpidStringEmpty)
                               : (binary ? Dcep::kPpidBinary : Dcep::kPpidString);
  auto r = sctp_->send(id, ppid, payload, reliability(it->second.config));
  WriteResult result{WriteStatus::taken, {}};
  if (r == Sctp::SendResult::not_ready) result = {WriteStatus::not_ready, {}};
  if (r == Sctp::SendResult::error)
    result = {WriteStatus::error, "message larger than the peer takes or association closed"};
  pump(now_);
  return result;
}

size_t Connection::buffered_amount(uint16_t id) const { return sctp_ ? sctp_->buffered_amount(id) : 0; }

void Connection::set_buffered_amount_low_threshold(uint16_t id, size_t bytes) {
  if (sctp_) sctp_->set_low_threshold(id, bytes);
}

void Connection::close_channel(uint16_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing) return;
  it->second.closing = true;
  if (sctp_ && connected_) sctp_->reset_stream(id);
  else {
    channels_.erase(it);
    events_.push_back(rtc_event::ChannelClosed{id});
  }
  pump(now_);
}

void Connection::close(double now) {
  now_ = now;
  if (closed_ || closing_) return;
  closing_ = true;
  closing_since_ = now;
  if (sctp_ && connected_) sctp_->close();
  else {
    if (dtls_) dtls_->close();
    closed_ = true;
    events_.push_back(rtc_event::Closed{});
  }
  pump(now);
}

}  // namespace kk_link::rtc
