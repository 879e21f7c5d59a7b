#include "link/core/rtc/peer/StreamLedger.h"

#include <algorithm>

#include "base/text/Json.h"
#include "link/core/Log.h"

namespace kk_link::rtc::peer {

namespace {

// Grants go out when the reader has drained to this much outstanding window and the grant
// grows by a useful step, or when the writer is about to stall.
constexpr uint64_t kRegrantBelow = 524'288;
constexpr uint64_t kGrantStep = 65'536;
constexpr uint64_t kNearlyExhausted = 16'384 + kMessageOverhead;

void debug(const std::string& line) { log::log(log::LogLevel::debug, line); }

}  // namespace

std::string grant_text(uint64_t offset) { return "{\"credit\":" + std::to_string(offset) + "}"; }

std::optional<uint64_t> read_grant(std::string_view text) {
  kelo::Json v = kelo::Json::parse(text.begin(), text.end(), nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("credit");
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

StreamState& StreamLedger::add(uint16_t id, bool credit, bool remote) {
  StreamState s;
  s.credit = credit;
  if (remote && !credit) s.receiveLimit = kRemoteStreamLimit;
  return streams_[id] = std::move(s);
}

StreamState* StreamLedger::find(uint16_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

size_t StreamLedger::in_use() const {
  size_t n = 0;
  for (const auto& entry : streams_) n += entry.second.users > 0;
  return n;
}

size_t StreamLedger::idle_open() const {
  size_t n = 0;
  for (const auto& entry : streams_) n += entry.second.users == 0 && !entry.second.closed;
  return n;
}

void StreamLedger::grant_one(uint16_t id) {
  uint64_t elsewhere = 0;
  for (const auto& [other, s] : streams_)
    if (other != id && s.credit) elsewhere += s.received - s.consumed;
  StreamState* s = find(id);
  if (!s || !s->credit || s->closed || s->remoteFinished || !port_.channel_open(id)) return;
  uint64_t room = elsewhere > kSessionBudget ? 0 : kSessionBudget - elsewhere;
  uint64_t window = std::min(room, kMaxWindow) + kInitialCredit;
  if (room < kMaxWindow) budgetTight_ = true;
  uint64_t offer = s->consumed + window;
  if (s->granted >= offer) return;
  bool drained = s->granted - s->consumed <= kRegrantBelow && offer - s->granted >= kGrantStep;
  // granted can trail received only on a stream already reset for it.
  bool starving = s->granted < s->received + kNearlyExhausted;
  if (!drained && !starving) return;
  std::string text = grant_text(offer);
  if (port_.write(id, view(text), false).status == Connection::WriteStatus::taken) {
    s->granted = offer;
  } else {
    grantBlocked_ = true;
    writerWaiting = true;
  }
}

void StreamLedger::grant_all() {
  budgetTight_ = false;
  std::vector<uint16_t> ids;
  for (const auto& [id, s] : streams_) ids.push_back(id);
  for (uint16_t id : ids) grant_one(id);
}

void StreamLedger::grant(uint16_t id) {
  grant_one(id);
  if (budgetTight_) grant_all();
}

void StreamLedger::discard(StreamState& s) {
  if (s.inSessionBudget) sessionReceived_ -= s.buffered;
  s.inbox.clear();
  s.buffered = 0;
}

void StreamLedger::clear_inbox(uint16_t id) {
  if (StreamState* s = find(id)) discard(*s);
}

void StreamLedger::forget(uint16_t id) {
  StreamState* s = find(id);
  if (!s) return;
  discard(*s);
  bool credit = s->credit;
  streams_.erase(id);
  if (credit && budgetTight_) grant_all();
}

void StreamLedger::closeStream(uint16_t id, StreamState& s) {
  discard(s);
  if (!s.closed) {
    s.closed = true;
    port_.close_channel(id);
  }
  changed = true;
}

void StreamLedger::receive(uint16_t id, Bytes data, bool binary) {
  StreamState* s = find(id);
  if (!s) return;
  if (s->credit && !binary) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (auto n = read_grant(text))
      s->sendCredit = std::max(s->sendCredit, *n);
    else
      debug("link: rtc stream: a text message that is no grant, dropped");
    changed = true;
    return;
  }
  if (data.empty()) {
    s->remoteFinished = true;
    changed = true;
    return;
  }
  uint64_t cost = message_cost(data.size());
  if (s->credit) {
    if (s->closed || s->remoteFinished) {
      changed = true;
      return;
    }
    s->received += cost;
    if (s->received > s->granted) {
      debug("link: rtc stream past its credit (" + std::to_string(s->received) + " > " + std::to_string(s->granted) +
            "): reset");
      closeStream(id, *s);
      return;
    }
    if (s->stopped) {
      s->consumed += cost;
      grant(id);
      return;
    }
    s->buffered += cost;
    s->inbox.push_back(std::move(data));
    changed = true;
    return;
  }
  if (s->stopped || s->closed || s->remoteFinished) return;
  const char* over = nullptr;
  if (s->receiveLimit && s->buffered + cost > *s->receiveLimit)
    over = "stream's";
  else if (s->inSessionBudget && sessionReceived_ + cost > kSessionBudget)
    over = "session's";
  if (over) {
    debug(std::string("link: rtc stream over its ") + over + " receive limit: reset");
    closeStream(id, *s);
    return;
  }
  s->buffered += cost;
  if (s->inSessionBudget) sessionReceived_ += cost;
  s->inbox.push_back(std::move(data));
  changed = true;
}

StreamLedger::Read StreamLedger::take(uint16_t id, Bytes& out, bool peerEnded) {
  StreamState* s = find(id);
  if (!s) return Read::reset;
  if (!s->inbox.empty()) {
    out = std::move(s->inbox.front());
    s->inbox.pop_front();
    uint64_t cost = message_cost(out.size());
    s->buffered -= cost;
    if (s->inSessionBudget) sessionReceived_ -= cost;
    if (s->credit) {
      s->consumed += cost;
      grant(id);
    }
    return Read::message;
  }
  if (s->remoteFinished) return Read::end;
  if (s->closed || peerEnded) return Read::reset;
  return Read::empty;
}

StreamLedger::Write StreamLedger::try_write(uint16_t id, ByteView data, bool peerEnded, std::string& error) {
  StreamState* s = find(id);
  if (!s || s->closed || peerEnded) return Write::closed;
  if (!port_.channel_open(id)) return Write::wait;
  uint64_t cost = data.empty() ? 0 : message_cost(data.size());
  if (s->credit && s->sent + cost > s->sendCredit) return Write::wait;
  if (port_.buffered_amount(id) >= kWriterBufferCap) {
    writerWaiting = true;
    return Write::wait;
  }
  auto r = port_.write(id, data, true);
  switch (r.status) {
    case Connection::WriteStatus::taken:
      if (s->credit) s->sent += cost;
      return Write::done;
    case Connection::WriteStatus::not_ready:
      writerWaiting = true;
      return Write::wait;
    case Connection::WriteStatus::error:
      error = r.error;
      return Write::failed;
  }
  return Write::failed;
}

void StreamLedger::stop(uint16_t id) {
  StreamState* s = find(id);
  if (!s) return;
  discard(*s);
  s->stopped = true;
  if (s->credit) {
    s->consumed = s->received;
    grant(id);
  }
  changed = true;
}

void StreamLedger::reset(uint16_t id) {
  if (StreamState* s = find(id)) closeStream(id, *s);
}

void StreamLedger::limit(uint16_t id, std::optional<uint64_t> limit, bool inBudget) {
  StreamState* s = find(id);
  if (!s || s->credit) return;
  s->receiveLimit = limit;
  if (s->inSessionBudget && !inBudget) sessionReceived_ -= s->buffered;
  if (!s->inSessionBudget && inBudget) sessionReceived_ += s->buffered;
  s->inSessionBudget = inBudget;
}

void StreamLedger::retry_grants() {
  if (!grantBlocked_) return;
  grantBlocked_ = false;
  grant_all();
}

void StreamLedger::channel_closed(uint16_t id) {
  if (StreamState* s = find(id)) {
    s->closed = true;
    changed = true;
  }
  if (budgetTight_) grant_all();
}

}  // namespace kk_link::rtc::peer
