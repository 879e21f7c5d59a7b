#include "link/core/rtc/Sctp.h"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

namespace kk_link::rtc {

namespace {

struct Process {
  std::mutex lock;
  std::set<Sctp*> live;
  double clock = NAN;
  double carry_ms = 0;
};

Process& process() {
  static Process* p = new Process;  // never destroyed: usrsctp has no safe global teardown
  return *p;
}

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* sctp = static_cast<Sctp*>(addr);
  if (process().live.count(sctp)) sctp->on_packet(buffer, length);
  return 0;
}

int receive(struct socket*, union sctp_sockstore, void* data, size_t size, struct sctp_rcvinfo info, int flags,
            void* ulp) {
  auto* sctp = static_cast<Sctp*>(ulp);
  if (data && process().live.count(sctp)) sctp->on_receive(data, size, info.rcv_sid, ntohl(info.rcv_ppid), flags);
  free(data);
  return 1;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    // The DTLS path below is one UDP path that ICE watches; SCTP's own timers only need to
    // recover from loss quickly, not to judge the path.
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(1024);
    usrsctp_sysctl_set_sctp_nr_incoming_streams_default(1024);
  });
}

template <class T>
void option(struct socket* s, int level, int name, const T& value) {
  usrsctp_setsockopt(s, level, name, &value, sizeof value);
}

}  // namespace

Sctp::Sctp(Settings settings) : settings_(settings) {
  init_once();
  std::lock_guard lock(process().lock);
  process().live.insert(this);
  usrsctp_register_address(this);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive, nullptr, 0, this);
  if (!sock_) {
    usrsctp_deregister_address(this);
    process().live.erase(this);
    throw RtcError("SCTP: no socket");
  }
  usrsctp_set_non_blocking(sock_, 1);
  linger no_linger{1, 0};
  option(sock_, SOL_SOCKET, SO_LINGER, no_linger);
  int size = int(settings_.buffer_size);
  option(sock_, SOL_SOCKET, SO_SNDBUF, size);
  option(sock_, SOL_SOCKET, SO_RCVBUF, size);
  int on = 1;
  option(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  option(sock_, IPPROTO_SCTP, SCTP_NODELAY, on);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  option(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    option(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  sctp_paddrparams mtu{};
  mtu.spp_flags = SPP_PMTUD_DISABLE;
  mtu.spp_pathmtu = kPathMtu;
  option(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, mtu);
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  option(sock_, IPPROTO_SCTP, SCTP_INITMSG, init);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kPort);
  local.sconn_addr = this;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    usrsctp_close(sock_);
    usrsctp_deregister_address(this);
    process().live.erase(this);
    throw RtcError("SCTP: bind failed");
  }
}

Sctp::~Sctp() {
  std::lock_guard lock(process().lock);
  usrsctp_close(sock_);
  usrsctp_deregister_address(this);
  process().live.erase(this);
}

void Sctp::connect(uint16_t remote_port) {
  std::lock_guard lock(process().lock);
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remote_port);
  remote.sconn_addr = this;
  int r = usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  if (r < 0 && errno != EINPROGRESS) throw RtcError(std::string("SCTP: connect failed: ") + std::strerror(errno));
}

void Sctp::handle_packet(ByteView packet) {
  std::lock_guard lock(process().lock);
  if (closed_) return;
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
  flush();
}

void Sctp::advance_time(double now) {
  std::lock_guard lock(process().lock);
  Process& p = process();
  if (std::isnan(p.clock)) p.clock = now;
  if (now > p.clock) {
    p.carry_ms += (now - p.clock) * 1000;
    p.clock = now;
    auto whole = uint32_t(p.carry_ms);
    if (whole) {
      p.carry_ms -= whole;
      usrsctp_handle_timers(whole);
    }
  }
  flush();
}

Sctp::SendResult Sctp::send(uint16_t stream, uint32_t ppid, ByteView data, Reliability reliability) {
  std::lock_guard lock(process().lock);
  if (closed_ || data.size() > max_send_) return SendResult::error;
  if (pending_bytes_ + data.size() > settings_.buffer_size) return SendResult::not_ready;
  pending_.push_back({stream, ppid, Bytes(data.begin(), data.end()), reliability});
  pending_bytes_ += data.size();
  buffered_[stream] += data.size();
  flush();
  return SendResult::taken;
}

void Sctp::sent(uint16_t stream, size_t bytes) {
  pending_bytes_ -= bytes;
  size_t& b = buffered_[stream];
  size_t before = b;
  b -= bytes;
  auto t = low_threshold_.find(stream);
  size_t threshold = t == low_threshold_.end() ? 0 : t->second;
  if (before > threshold && b <= threshold) events_.push_back({Event::Kind::buffered_low, stream, 0, {}});
}

void Sctp::flush() {
  if (!connected_ || closed_) return;
  while (!pending_.empty()) {
    Pending& m = pending_.front();
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = m.stream;
    spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (m.reliability.ordered ? 0 : SCTP_UNORDERED);
    if (m.reliability.max_retransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *m.reliability.max_retransmits;
    }
    ssize_t n = usrsctp_sendv(sock_, m.data.data(), m.data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) return;
    // Any other refusal (a reset stream, a message the association cannot carry) loses only
    // this message; the channel above learns of a reset through its event.
    sent(m.stream, m.data.size());
    pending_.pop_front();
  }
}

size_t Sctp::buffered_amount(uint16_t stream) const {
  std::lock_guard lock(process().lock);
  auto it = buffered_.find(stream);
  return it == buffered_.end() ? 0 : it->second;
}

void Sctp::set_low_threshold(uint16_t stream, size_t bytes) {
  std::lock_guard lock(process().lock);
  low_threshold_[stream] = bytes;
}

void Sctp::reset_stream(uint16_t stream) {
  std::lock_guard lock(process().lock);
  if (!connected_ || closed_) return;
  flush();
  // Messages still queued for the stream go before the reset, as far as usrsctp takes them.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->stream == stream) {
      sent(stream, it->data.size());
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
  Bytes buf(len);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = stream;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, socklen_t(len));
}

void Sctp::close() {
  std::lock_guard lock(process().lock);
  if (closed_) return;
  usrsctp_shutdown(sock_, SHUT_WR);
  if (!connected_) {
    closed_ = true;
    events_.push_back({Event::Kind::closed, 0, 0, {}});
  }
}

bool Sctp::connected() const {
  std::lock_guard lock(process().lock);
  return connected_;
}

bool Sctp::closed() const {
  std::lock_guard lock(process().lock);
  return closed_;
}

std::deque<Bytes> Sctp::take_packets() {
  std::lock_guard lock(process().lock);
  return std::exchange(packets_, {});
}

std::deque<Sctp::Event> Sctp::take_events() {
  std::lock_guard lock(process().lock);
  return std::exchange(events_, {});
}

void Sctp::on_packet(const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  packets_.emplace_back(p, p + size);
}

void Sctp::on_receive(void* data, size_t size, uint16_t stream, uint32_t ppid, int flags) {
  auto* bytes = static_cast<const uint8_t*>(data);
  if (flags & MSG_NOTIFICATION) return on_notification(bytes, size);
  Bytes& part = partial_[stream];
  bool& oversize = oversize_[stream];
  if (!oversize && part.size() + size <= settings_.max_receive) part.insert(part.end(), bytes, bytes + size);
  else oversize = true;  // larger than we said we take: the message is dropped whole
  if (!(flags & MSG_EOR)) return;
  if (!oversize) events_.push_back({Event::Kind::message, stream, ppid, std::move(part)});
  partial_.erase(stream);
  oversize_.erase(stream);
}

void Sctp::on_notification(const uint8_t* data, size_t size) {
  if (size < 8) return;
  const auto* n = reinterpret_cast<const sctp_notification*>(data);
  if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && size >= sizeof(sctp_assoc_change)) {
    uint16_t state = n->sn_assoc_change.sac_state;
    if ((state == SCTP_COMM_UP || state == SCTP_RESTART) && !connected_) {
      connected_ = true;
      // Queued messages go at the end of the call that brought this: usrsctp is not
      // re-entered from its own callback.
      events_.push_back({Event::Kind::connected, 0, 0, {}});
    } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
      if (!closed_) {
        closed_ = true;
        events_.push_back({Event::Kind::closed, 0, 0, {}});
      }
    }
  } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT && size >= sizeof(sctp_stream_reset_event)) {
    const auto& ev = n->sn_strreset_event;
    if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
    if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
    size_t count = (std::min<size_t>(ev.strreset_length, size) - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
    for (size_t i = 0; i < count; ++i) events_.push_back({Event::Kind::stream_reset, ev.strreset_stream_list[i], 0, {}});
  }
}

}  // namespace kk_link::rtc
