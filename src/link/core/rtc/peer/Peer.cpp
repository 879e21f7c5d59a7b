#include "link/core/rtc/peer/Peer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "base/text/Encoding.h"
#include "link/core/LinkError.h"
#include "link/core/Log.h"
#include "link/core/async/ClockWait.h"
#include "link/core/async/Runtime.h"
#include "link/core/wire/Framing.h"

namespace kk_link::rtc::peer {

using namespace asio::experimental::awaitable_operators;
using error::ErrorKind;
using error::LinkError;
using path::PathInfo;
using path::PathKind;
using session::CloseCode;
using session::CloseInfo;

namespace {

constexpr double kDisconnectedLimit = 10;
constexpr double kClosingLimit = 1;
constexpr double kByeTime = 0.25;
constexpr double kPeerByeTime = 0.05;
constexpr size_t kDgramLowWater = 524'288;
constexpr size_t kStreamLowWater = 98'304;
constexpr size_t kDgramBufferCap = 1'048'576;
constexpr size_t kIdleStreamsKept = 64;

void debug(const std::string& line) { log::log(log::LogLevel::debug, line); }

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

ChannelConfig control_config() { return {"control", "", true, std::nullopt, 0}; }
ChannelConfig dgram_config() { return {"dgram", "", false, 0, 1}; }

std::shared_ptr<Peer> Peer::start(std::shared_ptr<hub::Hub> hub, bool server, std::unique_ptr<Connection> rtc,
                                  std::vector<signal::ParsedCandidate> remoteCandidates, std::string remoteId) {
  std::shared_ptr<Peer> peer(
      new Peer(std::move(hub), server, std::move(rtc), std::move(remoteCandidates), std::move(remoteId)));
  peer->hub_->add_peer(peer);
  // The first checks leave now, on the caller's thread, before the caller answers the offer:
  // an answering hub's opening checks must be out of its router before the dialler, who
  // checks once it has the answer, can reach that router (Ice.h, opening_hops). A busy
  // worker could take the first tick after the answer.
  peer->tick();
  asio::co_spawn(runtime::runtime().executor(), peer->drive(), asio::detached);
  return peer;
}

Peer::Peer(std::shared_ptr<hub::Hub> hub, bool server, std::unique_ptr<Connection> rtc,
           std::vector<signal::ParsedCandidate> remote, std::string remoteId)
    : remoteId_(std::move(remoteId)),
      hub_(std::move(hub)),
      path_(PathInfo{}),
      end_(std::nullopt),
      number_(hub_->next_peer_number()),
      stateChanged_(0),
      server_(server) {
  double now = hub_->now();
  st_.rtc = std::move(rtc);
  st_.remoteCandidates = std::move(remote);
  st_.nextTimeout = now;
  st_.wakeDeadline = now;
  st_.acceptsStreams = server;
  st_.port.rtc = st_.rtc.get();
  st_.port.open = &st_.open;
  st_.ledger = std::make_unique<StreamLedger>(st_.port);
}

Peer::~Peer() = default;

void Peer::open_negotiated() {
  std::unique_lock lock(mutex_);
  st_.control = st_.rtc->add_channel(control_config());
  st_.ledger->add(*st_.control, false, false);
  settle(lock);
  lock.lock();
  st_.dgram = st_.rtc->add_channel(dgram_config());
  settle(lock);
}

void Peer::adopt_negotiated(uint16_t control, uint16_t dgram) {
  std::unique_lock lock(mutex_);
  st_.control = control;
  st_.dgram = dgram;
  st_.ledger->add(control, false, false);
  settle(lock);
}

asio::awaitable<void> Peer::drive() {
  auto self = shared_from_this();
  kelo::Clock& clock = hub_->clock();
  while (true) {
    timer_.try_take();
    auto wake = tick();
    if (!wake) break;
    co_await (runtime::sleep_until(clock, *wake) || timer_.notified());
  }
  hub_->remove_peer(number_);
}

std::optional<double> Peer::tick() {
  std::unique_lock lock(mutex_);
  double now = hub_->now();
  if (st_.disconnectedSince && now - *st_.disconnectedSince >= kDisconnectedLimit) {
    finish_locked({std::nullopt, "timed out", false});
    request_close(now, true);
  }
  if (st_.closeRequestedAt && *st_.closeRequestedAt <= now && !st_.closingStartedAt) {
    st_.closingStartedAt = now;
    st_.rtc->close(now);
  }
  if (st_.closingStartedAt && (st_.rtc->closed() || now - *st_.closingStartedAt >= kClosingLimit)) st_.dead = true;
  if (!st_.dead) {
    try {
      st_.rtc->handle_timeout(now);
    } catch (const std::exception& e) {
      debug(std::string("link: rtc timeout: ") + e.what());
    }
    drain();
  }
  double wake = st_.nextTimeout;
  if (st_.closeRequestedAt && !st_.closingStartedAt) wake = std::min(wake, *st_.closeRequestedAt);
  if (st_.disconnectedSince) wake = std::min(wake, *st_.disconnectedSince + kDisconnectedLimit);
  if (st_.closingStartedAt) wake = std::min({wake, *st_.closingStartedAt + kClosingLimit, now + 0.02});
  wake = std::max(wake, now + 0.001);
  st_.wakeDeadline = wake;
  bool dead = st_.dead;
  bool changed = std::exchange(st_.changed, false) || std::exchange(st_.ledger->changed, false);
  lock.unlock();
  if (changed) wake_waiters();
  if (dead) return std::nullopt;
  return wake;
}

bool Peer::offer(const Connection::Input& input, double now) {
  std::unique_lock lock(mutex_);
  if (st_.dead || !st_.rtc->accepts(input)) return false;
  if (!st_.selected && st_.lastSource != input.source) {
    st_.lastSource = input.source;
    publish_path(input.source);
  }
  try {
    st_.rtc->handle_input(input, now);
  } catch (const std::exception& e) {
    debug(std::string("link: rtc input: ") + e.what());
  }
  if (std::exchange(st_.ledger->writerWaiting, false)) st_.changed = true;
  st_.ledger->retry_grants();
  settle(lock);
  return true;
}

void Peer::end_for_close() {
  std::unique_lock lock(mutex_);
  finish_locked({CloseCode::shuttingDown, "", false});
  request_close(hub_->now(), true);
  settle(lock);
}

void Peer::settle(std::unique_lock<std::mutex>& lock) {
  drain();
  bool changed = std::exchange(st_.changed, false) || std::exchange(st_.ledger->changed, false);
  bool earlier = st_.nextTimeout < st_.wakeDeadline || (st_.closeRequestedAt && !st_.closingStartedAt &&
                                                         *st_.closeRequestedAt < st_.wakeDeadline);
  lock.unlock();
  if (changed) wake_waiters();
  if (earlier) timer_.notify_one();
}

void Peer::wake_waiters() {
  stateChanged_.modify([](uint64_t& v) {
    ++v;
    return true;
  });
}

void Peer::drain() {
  double now = hub_->now();
  try {
    for (int round = 0; round < 64; ++round) {
      auto events = st_.rtc->take_events();
      for (auto& e : events) handle(e, now);
      if (st_.dead) break;
      flush_datagrams();
      auto out = st_.rtc->take_transmits();
      for (auto& t : out) {
        sent_ += t.data.size();
        hub_->send(t);
      }
      if (events.empty() && out.empty()) break;
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
  if (!st_.dead) st_.nextTimeout = st_.rtc->next_timeout().value_or(now + 3600);
}

void Peer::fail(const std::string& error) {
  debug("link: rtc: " + error);
  finish_locked({std::nullopt, "rtc: " + error, false});
  st_.dead = true;
  st_.nextTimeout = hub_->now() + 3600;
}

void Peer::handle(RtcEvent& event, double now) {
  using namespace rtc_event;
  if (std::get_if<Connected>(&event)) {
    st_.connected = true;
    st_.changed = true;
  } else if (auto* ice = std::get_if<IceStateChanged>(&event)) {
    if (ice->state == IceState::connected) st_.disconnectedSince.reset();
    if (ice->state == IceState::disconnected && !st_.disconnectedSince) st_.disconnectedSince = now;
  } else if (auto* open = std::get_if<ChannelOpen>(&event)) {
    st_.open.insert(open->id);
    bool ours = open->id == st_.control || open->id == st_.dgram || !open->remote;
    if (ours) {
      st_.rtc->set_buffered_amount_low_threshold(open->id, open->id == st_.dgram ? kDgramLowWater : kStreamLowWater);
      st_.changed = true;
      return;
    }
    if (!st_.acceptsStreams || st_.ended || open->label != "rpc" || st_.ledger->in_use() > kMaxStreamsInUse) {
      debug("link: rtc channel \"" + kelo::escapeForLog(open->label, 64) + "\" refused");
      st_.open.erase(open->id);
      st_.rtc->close_channel(open->id);
      return;
    }
    st_.ledger->add(open->id, st_.credit, true);
    st_.accepted.push_back(open->id);
    st_.rtc->set_buffered_amount_low_threshold(open->id, kStreamLowWater);
    st_.changed = true;
  } else if (auto* data = std::get_if<ChannelData>(&event)) {
    if (data->id == st_.dgram) {
      std::lock_guard hold(inboxMutex_);
      if (inboxOpen_ && inbox_.size() < kDatagramQueue) {
        inbox_.emplace_back(data->data.begin(), data->data.end());
        inboxReady_.notify_one();
      }
    } else {
      st_.ledger->receive(data->id, std::move(data->data), data->binary);
    }
  } else if (auto* closed = std::get_if<ChannelClosed>(&event)) {
    st_.open.erase(closed->id);
    if (closed->id == st_.control) {
      finish_locked({std::nullopt, "closed", true});
      request_close(now, true);
      return;
    }
    st_.ledger->channel_closed(closed->id);
    if (StreamState* s = st_.ledger->find(closed->id); s && s->users == 0) st_.ledger->forget(closed->id);
  } else if (std::get_if<BufferedAmountLow>(&event)) {
    st_.changed = true;
    st_.ledger->retry_grants();
  } else if (auto* stats = std::get_if<Stats>(&event)) {
    if (stats->rtt) st_.rtt = stats->rtt;
    if (stats->selected && stats->selected != st_.selected) {
      st_.selected = stats->selected;
      publish_path(stats->selected->second);
    }
  } else if (auto* failed = std::get_if<Failed>(&event)) {
    fail(failed->reason);
  } else if (std::get_if<Closed>(&event)) {
    finish_locked({std::nullopt, "closed", true});
    request_close(now, true);
  }
}

void Peer::flush_datagrams() {
  if (!st_.dgram || !st_.open.count(*st_.dgram) || st_.ended) return;
  while (!st_.outDatagrams.empty() && st_.rtc->buffered_amount(*st_.dgram) < kDgramBufferCap) {
    const std::string& front = st_.outDatagrams.front();
    auto r = st_.rtc->write(*st_.dgram, view(front), true);
    if (r.status == Connection::WriteStatus::not_ready) return;
    if (r.status == Connection::WriteStatus::error) debug("link: rtc dgram write: " + r.error);
    st_.outBytes -= front.size();
    st_.outDatagrams.pop_front();
  }
}

void Peer::finish(CloseInfo info) {
  std::unique_lock lock(mutex_);
  finish_locked(std::move(info));
  settle(lock);
}

void Peer::finish_locked(CloseInfo info) {
  if (st_.ended) return;
  st_.ended = true;
  st_.changed = true;
  {
    std::lock_guard hold(inboxMutex_);
    inboxOpen_ = false;
  }
  inboxReady_.notify_one();
  end_.set(std::move(info));
}

void Peer::request_close(double at, bool onlyIfNone) {
  if (onlyIfNone && st_.closeRequestedAt) return;
  st_.closeRequestedAt = at;
}

void Peer::publish_path(const SocketAddr& remote) { path_.set(classify(remote)); }

PathInfo Peer::classify(const SocketAddr& remote) const {
  auto ip = path::unmap(remote.address());
  std::string text = path::socket_text(ip, remote.port());
  auto is = [&](bool relay) {
    for (const auto& c : st_.remoteCandidates)
      if ((relay ? c.relay : c.host) && path::unmap(c.addr.address()) == ip && c.addr.port() == remote.port())
        return true;
    return false;
  };
  if (is(true)) return {PathKind::relay, text};
  if (path::is_local(ip)) return {PathKind::lan, text};
  if (is(false)) return {PathKind::direct, text};
  if (server_ && hub_->addresses().has_external()) return {PathKind::direct, text};
  return {PathKind::punched, text};
}

bool Peer::is_ended() const {
  std::lock_guard hold(mutex_);
  return st_.ended;
}

bool Peer::is_dead() const {
  std::lock_guard hold(mutex_);
  return st_.dead;
}

bool Peer::is_connected() const {
  std::lock_guard hold(mutex_);
  return st_.connected;
}

std::string Peer::renegotiate(std::string_view offerSdp, std::vector<signal::ParsedCandidate> candidates) {
  std::unique_lock lock(mutex_);
  std::optional<LinkError> failure;
  std::string answer;
  if (st_.ended) {
    failure = LinkError(ErrorKind::Closed, "the connection ended");
  } else {
    try {
      answer = st_.rtc->accept_offer(offerSdp, hub_->now());
      st_.remoteCandidates = std::move(candidates);
      st_.changed = true;
    } catch (const std::exception& e) {
      failure = LinkError(ErrorKind::InvalidArgument, std::string("restart: ") + e.what());
    }
  }
  settle(lock);
  if (failure) throw *failure;
  restarts_.modify([](uint64_t& n) {
    ++n;
    return true;
  });
  return answer;
}

asio::awaitable<std::optional<transport::Stream>> Peer::control_stream() {
  auto rx = stateChanged_.subscribe();
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (st_.ended) co_return std::nullopt;
      if (st_.control && st_.open.count(*st_.control)) {
        uint16_t id = *st_.control;
        lock.unlock();
        co_return halves(id);
      }
      settle(lock);
    }
    co_await rx.changed();
  }
}

asio::awaitable<bool> Peer::connected() {
  auto rx = stateChanged_.subscribe();
  while (true) {
    {
      std::lock_guard hold(mutex_);
      if (st_.ended) co_return false;
      if (st_.connected) co_return true;
    }
    co_await rx.changed();
  }
}

void Peer::release(uint16_t id) {
  std::unique_lock lock(mutex_);
  StreamState* s = st_.ledger->find(id);
  if (!s) {
    settle(lock);
    return;
  }
  if (s->users > 0) --s->users;
  if (s->users > 0) {
    settle(lock);
    return;
  }
  if (server_ && s->sendingFinished) {
    if (s->closed) {
      st_.ledger->forget(id);
    } else if (st_.ledger->idle_open() > kIdleStreamsKept) {
      st_.ledger->forget(id);
      st_.rtc->close_channel(id);
    }
  } else if (s->closed) {
    st_.ledger->forget(id);
  } else if (id != st_.control && !st_.ended) {
    st_.ledger->forget(id);
    st_.rtc->close_channel(id);
  }
  settle(lock);
}

// ---- stream halves ----

class RtcSend : public transport::SendHalf {
 public:
  RtcSend(std::shared_ptr<Peer> peer, uint16_t id) : peer_(std::move(peer)), id_(id) {}
  ~RtcSend() override { peer_->release(id_); }

  asio::awaitable<void> write_message(std::string_view bytes) {
    auto rx = peer_->stateChanged_.subscribe();
    Bytes copy = to_bytes(bytes);
    ByteView data = copy;
    while (true) {
      {
        std::unique_lock lock(peer_->mutex_);
        std::string error;
        auto r = peer_->st_.ledger->try_write(id_, data, peer_->st_.ended, error);
        if (r == StreamLedger::Write::done) {
          peer_->settle(lock);
          co_return;
        }
        if (r == StreamLedger::Write::closed) throw LinkError(ErrorKind::Closed, "stream closed");
        if (r == StreamLedger::Write::failed) throw LinkError(ErrorKind::Closed, error);
        peer_->settle(lock);
      }
      co_await rx.changed();
    }
  }

  asio::awaitable<void> write_all(std::string_view bytes) override {
    for (size_t at = 0; at < bytes.size(); at += kMaxMessage)
      co_await write_message(bytes.substr(at, std::min(kMaxMessage, bytes.size() - at)));
  }
  asio::awaitable<void> finish() override {
    {
      std::lock_guard hold(peer_->mutex_);
      StreamState* s = peer_->st_.ledger->find(id_);
      if (s && s->sendingFinished) throw LinkError(ErrorKind::Closed, "stream closed");
    }
    co_await write_message({});
    std::lock_guard hold(peer_->mutex_);
    if (StreamState* s = peer_->st_.ledger->find(id_)) s->sendingFinished = true;
  }
  void reset() override {
    std::unique_lock lock(peer_->mutex_);
    peer_->st_.ledger->reset(id_);
    peer_->settle(lock);
  }
  // Once SCTP holds every message written here, it delivers them before anything the
  // association sends later, a reset of this stream among it.
  asio::awaitable<void> delivered() override {
    auto rx = peer_->stateChanged_.subscribe();
    while (true) {
      {
        std::unique_lock lock(peer_->mutex_);
        StreamState* s = peer_->st_.ledger->find(id_);
        if (!s || s->closed || peer_->st_.ended || peer_->st_.rtc->buffered_amount(id_) == 0) co_return;
        // Woken by the next packet in, whose acknowledgements let SCTP take more.
        peer_->st_.ledger->writerWaiting = true;
        peer_->settle(lock);
      }
      co_await rx.changed();
    }
  }

 private:
  std::shared_ptr<Peer> peer_;
  uint16_t id_;
};

class RtcRecv : public transport::RecvHalf {
 public:
  RtcRecv(std::shared_ptr<Peer> peer, uint16_t id) : peer_(std::move(peer)), id_(id) {}
  ~RtcRecv() override { peer_->release(id_); }

  // A chunk of at most `most` bytes; nullopt at the end of the stream.
  asio::awaitable<std::optional<std::string>> read_chunk(size_t most) {
    if (!leftover_.empty()) co_return takeLeftover(most);
    auto rx = peer_->stateChanged_.subscribe();
    while (true) {
      {
        std::unique_lock lock(peer_->mutex_);
        Bytes message;
        auto r = peer_->st_.ledger->take(id_, message, peer_->st_.ended);
        if (r == StreamLedger::Read::message) {
          peer_->settle(lock);
          leftover_.assign(message.begin(), message.end());
          co_return takeLeftover(most);
        }
        if (r == StreamLedger::Read::end) co_return std::nullopt;
        if (r == StreamLedger::Read::reset) throw LinkError(ErrorKind::Closed, "stream reset");
        peer_->settle(lock);
      }
      co_await rx.changed();
    }
  }

  asio::awaitable<std::optional<size_t>> read(std::span<char> buffer) override {
    if (buffer.empty()) co_return 0;
    auto chunk = co_await read_chunk(buffer.size());
    if (!chunk) co_return std::nullopt;
    std::memcpy(buffer.data(), chunk->data(), chunk->size());
    co_return chunk->size();
  }
  asio::awaitable<void> read_exact(std::span<char> buffer) override {
    size_t got = 0;
    while (got < buffer.size()) {
      auto n = co_await read(buffer.subspan(got));
      if (!n) throw LinkError(ErrorKind::Closed, "stream ended early");
      got += *n;
    }
  }
  void stop() override {
    leftover_.clear();
    std::unique_lock lock(peer_->mutex_);
    peer_->st_.ledger->stop(id_);
    peer_->settle(lock);
  }
  void cancel() override {
    std::unique_lock lock(peer_->mutex_);
    peer_->st_.ledger->reset(id_);
    peer_->settle(lock);
  }
  void limit(uint64_t bytes, bool countAgainstSession) override {
    std::unique_lock lock(peer_->mutex_);
    peer_->st_.ledger->limit(id_, bytes, countAgainstSession);
    peer_->settle(lock);
  }

 private:
  std::string takeLeftover(size_t most) {
    size_t n = std::max<size_t>(1, std::min(most, leftover_.size()));
    std::string out = leftover_.substr(0, n);
    leftover_.erase(0, n);
    return out;
  }

  std::shared_ptr<Peer> peer_;
  uint16_t id_;
  std::string leftover_;
};

transport::Stream Peer::halves(uint16_t id) {
  auto self = shared_from_this();
  return {std::make_unique<RtcSend>(self, id), std::make_unique<RtcRecv>(self, id)};
}

// ---- the connection ----

RtcConn::~RtcConn() {
  if (!peer_->is_ended()) close(CloseCode::normal, "");
}

transport::Stream RtcConn::open_stream() {
  std::unique_lock lock(peer_->mutex_);
  auto& st = peer_->st_;
  if (st.ended) throw LinkError(ErrorKind::Closed, "session ended");
  uint16_t id = st.rtc->add_channel({"rpc", "", true, std::nullopt, std::nullopt});
  st.ledger->add(id, st.credit, false);
  peer_->settle(lock);
  return peer_->halves(id);
}

asio::awaitable<transport::Stream> RtcConn::open_bi() { co_return open_stream(); }

asio::awaitable<std::optional<transport::Stream>> RtcConn::accept_bi() {
  auto rx = peer_->stateChanged_.subscribe();
  while (true) {
    {
      std::unique_lock lock(peer_->mutex_);
      auto& st = peer_->st_;
      if (!st.accepted.empty()) {
        uint16_t id = st.accepted.front();
        st.accepted.pop_front();
        lock.unlock();
        co_return peer_->halves(id);
      }
      if (st.ended) co_return std::nullopt;
    }
    co_await rx.changed();
  }
}

std::optional<std::string> RtcConn::send_datagram(std::string_view datagram) {
  if (datagram.size() > kMaxDatagram)
    return "datagram of " + std::to_string(datagram.size()) + " bytes is over " + std::to_string(kMaxDatagram);
  std::unique_lock lock(peer_->mutex_);
  auto& st = peer_->st_;
  if (st.ended) return "session ended";
  st.outDatagrams.emplace_back(datagram);
  st.outBytes += datagram.size();
  // Late datagrams are worth less than fresh ones: the oldest give way.
  while (st.outBytes > kDatagramBytes && st.outDatagrams.size() >= 2) {
    st.outBytes -= st.outDatagrams.front().size();
    st.outDatagrams.pop_front();
  }
  peer_->settle(lock);
  return std::nullopt;
}

asio::awaitable<std::optional<transport::Bytes>> RtcConn::read_datagram() {
  while (true) {
    {
      std::lock_guard hold(peer_->inboxMutex_);
      if (!peer_->inbox_.empty()) {
        std::string d = std::move(peer_->inbox_.front());
        peer_->inbox_.pop_front();
        co_return d;
      }
      if (!peer_->inboxOpen_) co_return std::nullopt;
    }
    co_await peer_->inboxReady_.notified();
  }
}

size_t RtcConn::datagram_send_room() const {
  std::lock_guard hold(peer_->mutex_);
  return kDatagramBytes - std::min(kDatagramBytes, peer_->st_.outBytes);
}

std::optional<std::chrono::nanoseconds> RtcConn::rtt() const {
  std::lock_guard hold(peer_->mutex_);
  if (!peer_->st_.rtt) return std::nullopt;
  return std::chrono::nanoseconds(int64_t(*peer_->st_.rtt * 1e9));
}

path::PathInfo RtcConn::path(const std::set<std::string>&) const { return peer_->path_.get(); }

std::optional<SocketAddr> RtcConn::remote_addr() const {
  std::lock_guard hold(peer_->mutex_);
  if (peer_->st_.selected) return peer_->st_.selected->second;
  return peer_->st_.lastSource;
}

void RtcConn::close(CloseCode code, std::string_view reason) {
  std::unique_lock lock(peer_->mutex_);
  auto& st = peer_->st_;
  if (st.ended) return;
  if (st.control && st.open.count(*st.control)) {
    try {
      kelo::Json bye{{"code", code.number()}, {"reason", std::string(reason)}, {"t", "bye"}};
      std::string frame = framing::encode(bye, framing::kControlLimit);
      st.rtc->write(*st.control, view(frame), true);
    } catch (const std::exception&) {
      // The peer learns of the end from the closed connection instead.
    }
  }
  peer_->finish_locked({code, std::string(reason), false});
  peer_->request_close(peer_->hub_->now() + kByeTime, false);
  peer_->settle(lock);
}

void RtcConn::peer_closed(std::optional<CloseCode> code, std::string reason) {
  std::unique_lock lock(peer_->mutex_);
  peer_->finish_locked({code, std::move(reason), true});
  peer_->request_close(peer_->hub_->now() + kPeerByeTime, true);
  peer_->settle(lock);
}

asio::awaitable<transport::Ended> RtcConn::closed() {
  auto rx = peer_->end_.subscribe();
  auto info = co_await rx.wait_for([](const std::optional<CloseInfo>& v) { return v.has_value(); });
  transport::Ended e;
  e.reason = transport::Ended::Reason::webRtc;
  if (info && *info) {
    e.webRtcInfo = **info;
    e.description = (*info)->reason;
  }
  co_return e;
}

void RtcConn::enable_credit() {
  std::unique_lock lock(peer_->mutex_);
  peer_->st_.credit = true;
  peer_->settle(lock);
}

transport::ConnCounters RtcConn::counters() const { return {peer_->sent_.load(), peer_->received_.load(), 0}; }

}  // namespace kk_link::rtc::peer
