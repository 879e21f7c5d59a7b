#include "server/remote/LinkPeer.h"

#include "base/text/Json.h"
#include "base/Log.h"
#include "kit/LinkAdapters.h"
#include "server/accounts/RemoteControl.h"
#include "server/input/InputElsewhereWatch.h"
#include "server/host/routes/Router.h"
#include "server/remote/calls/FacadeCall.h"
#include "server/remote/calls/LinkRPCTransport.h"
#include "server/remote/LinkServer.h"
#include "server/remote/RemoteAccess.h"
#include "server/remote/media/LinkVideoStream.h"
#include "server/video/capture/Displays.h"

#include <algorithm>

#include <cctype>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace kelo {

using namespace kk_link_ffi;

namespace {

std::mutex terminalLock;
LinkPeer::TerminalEntry terminalEntry;

std::mutex audioSourceLock;
std::optional<LinkAudioSource> audioSourceOverride;

// A session may watch every display twice over, and at least four streams.
size_t maxVideoStreams() { return std::max<size_t>(4, 2 * Displays::online().size()); }
constexpr size_t maxAudioStreams = 2;

void fail(RpcResponder& responder, int status, const std::string& message) {
  try {
    responder.respond(static_cast<uint16_t>(status), {{"content-type", "application/json"}},
                      JsonWriter::compact({{"error", message}}));
  } catch (const LinkError&) {
  }
}

// The first non-empty piece of the path cut once at "?".
std::string routeOf(const std::string& path) {
  size_t mark = path.find('?');
  if (mark == std::string::npos) return path;
  std::string before = path.substr(0, mark);
  return before.empty() ? path.substr(mark + 1) : before;
}

}  // namespace

LinkPeer::LinkPeer(std::shared_ptr<LinkSession> session, std::weak_ptr<LinkServer> server, LinkAuthority::Device device,
                   std::optional<RemoteDevice> paired)
    : session_(std::move(session)),
      server_(std::move(server)),
      device_(std::move(device)),
      paired_(std::move(paired)),
      label_("link " + device_.name),
      media_(LinkMediaSession::of(session_)),
      reports_(std::make_shared<LinkReports>(label_)) {}

LinkPeer::~LinkPeer() = default;

void LinkPeer::setTerminalEntry(TerminalEntry entry) {
  std::lock_guard lock(terminalLock);
  terminalEntry = std::move(entry);
}

void LinkPeer::setAudioSource(std::optional<LinkAudioSource> source) {
  std::lock_guard lock(audioSourceLock);
  audioSourceOverride = std::move(source);
}

void LinkPeer::start(std::function<void()> onEnd) {
  onEnd_ = std::move(onEnd);
  std::weak_ptr<LinkPeer> weak = weak_from_this();
  if (auto server = server_.lock()) {
    int token;
    if (auto authority = server->authority()) {
      authority->session("opened", device_);
      token = authority->observe([weak](const std::optional<LinkAuthority::Device>& holder) {
        if (auto peer = weak.lock()) peer->controlChanged(holder);
      });
    } else {
      token = server->control().observe([weak](const std::optional<RemoteControl::Holder>& holder) {
        auto peer = weak.lock();
        if (!peer) return;
        std::optional<LinkAuthority::Device> named;
        if (holder) named = LinkAuthority::Device{holder->id, holder->name};
        peer->send(peer->controlMessage(named, std::nullopt));
      });
    }
    std::lock_guard lock(lock_);
    controlToken_ = token;
  }
  if (auto server = server_.lock(); server && server->options().traceDirectory) {
    auto path = session_->path();
    Json members = {{"device", device_.name}, {"deviceId", device_.id}, {"path", pathKindName(path.kind)},
                    {"remote", path.remote ? Json(*path.remote) : Json(nullptr)}, {"pid", ::getpid()}};
    trace_ = LinkTrace::open(*server->options().traceDirectory, device_.name, members, server->clock());
    if (trace_) {
      log(device_.name + ": trace " + trace_->path());
      std::thread([self = shared_from_this()] { self->trace_->runLoop(*self->session_, self->traceStop_); }).detach();
    }
  }
  auto self = shared_from_this();
  std::thread([self] { self->eventLoop(); }).detach();
  std::thread([self] { self->senderLoop(); }).detach();
  std::thread([self] {
    self->controlLoop();
    self->ended();
    if (self->onEnd_) self->onEnd_();
  }).detach();
}

void LinkPeer::send(const Json& message) {
  std::string text;
  try {
    text = message.dump();
  } catch (const Json::exception&) {
    return;
  }
  bool refusal = message.is_object() && message.value("t", "") == "input.rejected";
  outbox_.push(std::move(text), refusal);
}

void LinkPeer::senderLoop() {
  while (auto text = outbox_.pop()) {
    try {
      session_->sendControl(*text);
    } catch (const LinkError&) {
    }
  }
}

void LinkPeer::controlLoop() {
  auto messages = controlMessages(session_);
  while (auto message = messages.next()) {
    Json object = message->object();
    std::optional<Json> rid;
    if (auto it = object.find("rid"); it != object.end()) rid = *it;
    if (message->type == "control.take")
      controlRequest(true, rid);
    else if (message->type == "control.release")
      controlRequest(false, rid);
    else if (message->type == "video.open")
      openVideo(object);
    else if (message->type == "video.close") {
      if (auto sink = video(object)) sink->close("closed by the phone");
    } else if (message->type == "keyframe") {
      if (auto sink = video(object)) sink->keyframeNeeded();
    } else if (message->type == "audio.open")
      openAudio(object);
    else if (message->type == "audio.close") {
      std::shared_ptr<LockedFlag> flag;
      if (auto number = streamNumber(object)) {
        std::lock_guard lock(lock_);
        if (auto it = audios_.find(static_cast<uint8_t>(*number)); it != audios_.end()) flag = it->second.flag;
      }
      if (flag) flag->set();
    } else if (message->type == "report") {
      report(object);
      if (trace_) trace_->tracePhone(object);
    }
  }
}

void LinkPeer::eventLoop() {
  auto events = serverEvents(session_);
  std::weak_ptr<LinkPeer> weak = weak_from_this();
  while (auto event = events.next()) {
    if (auto* input = std::get_if<InputReceivedEvent>(&*event)) {
      inputQueue_.async([weak, e = input->event] {
        if (auto peer = weak.lock()) peer->handleInput(e);
      });
    } else {
      mediaEvent(*event);
    }
  }
}

void LinkPeer::ended() {
  std::optional<int> token;
  std::vector<std::shared_ptr<LinkVideoSink>> sinks;
  std::vector<std::shared_ptr<LockedFlag>> flags;
  {
    std::lock_guard lock(lock_);
    token = controlToken_;
    controlToken_.reset();
    for (auto& entry : videos_) sinks.push_back(entry.second);
    for (auto& entry : audios_) flags.push_back(entry.second.flag);
  }
  for (auto& sink : sinks) sink->close("the session ended");
  for (auto& flag : flags) flag->set();
  if (auto server = server_.lock()) {
    if (auto authority = server->authority()) {
      if (token) authority->unobserve(*token);
      authority->session("closed", device_);
    } else if (token) {
      server->control().unobserve(*token);
    }
  }
  traceStop_.set();
  outbox_.finish();
}

Json LinkPeer::controlMessage(const std::optional<LinkAuthority::Device>& holder, const std::optional<Json>& rid) const {
  Json out = {{"t", "control"}, {"granted", holder && holder->id == device_.id}};
  out["holder"] = holder ? Json{{"id", holder->id}, {"name", holder->name}} : Json(nullptr);
  if (rid && !rid->is_null()) out["rid"] = *rid;
  return out;
}

void LinkPeer::controlRequest(bool take, const std::optional<Json>& rid) {
  auto server = server_.lock();
  if (!server) return;
  if (auto authority = server->authority()) {
    {
      std::lock_guard lock(lock_);
      pendingRid_ = rid;
    }
    authority->control(take ? "take" : "release", device_);
    std::weak_ptr<LinkPeer> weak = weak_from_this();
    Clock& clock = authority->clock();
    clock.schedule(clock.now() + LinkAuthority::serviceTimeout, [weak, rid, authority] {
      auto peer = weak.lock();
      if (!peer) return;
      auto text = [](const std::optional<Json>& v) { return v ? v->dump() : std::string("\x01none"); };
      {
        std::lock_guard lock(peer->lock_);
        if (text(peer->pendingRid_) != text(rid)) return;
        peer->pendingRid_.reset();
      }
      peer->send(peer->controlMessage(authority->holder(), rid));
    });
    return;
  }
  auto device = server->pairedDevice(device_.id);
  if (!device) return;
  if (take)
    server->control().take(*device);
  else
    server->control().release(*device);
  auto holder = server->control().holder();
  std::optional<LinkAuthority::Device> named;
  if (holder) named = LinkAuthority::Device{holder->id, holder->name};
  send(controlMessage(named, rid));
}

void LinkPeer::controlChanged(const std::optional<LinkAuthority::Device>& holder) {
  std::optional<Json> rid;
  {
    std::lock_guard lock(lock_);
    rid = std::move(pendingRid_);
    pendingRid_.reset();
  }
  send(controlMessage(holder, rid));
}

std::string LinkPeer::inputType(const std::string& json) {
  Json parsed = parseJson(json);
  if (parsed.is_discarded() || !parsed.is_object()) return "";
  auto type = parsed.find("type");
  return type != parsed.end() && type->is_string() ? type->get<std::string>() : "";
}

void LinkPeer::reject(uint32_t seq, int status, const Json& refusal) { send(inputRejected(seq, status, refusal)); }

void LinkPeer::handleInput(const InputEvent& event) {
  auto server = server_.lock();
  std::shared_ptr<const RemoteDevice> origin;
  std::shared_ptr<LinkAuthority> authority = server ? server->authority() : nullptr;
  if (authority) {
    if (auto refusal = authority->admitInput(device_)) {
      Json r = {{"code", refusal->code}, {"message", refusal->message}};
      auto holder = authority->holder();
      if (refusal->code == "controlled-elsewhere" && holder) r["controllerDevice"] = holder->json();
      return reject(event.seq, refusal->status, r);
    }
  } else {
    auto device = server ? server->pairedDevice(device_.id) : std::nullopt;
    if (!device)
      return reject(event.seq, 401, {{"code", "unauthorized"}, {"message", "the device is no longer paired"}});
    origin = std::make_shared<const RemoteDevice>(std::move(*device));
  }
  if (auto watch = InputElsewhereWatch::current()) {
    if (auto refusal = watch->yieldRefusal(inputType(event.json))) {
      Json elsewhere = refusal->extra.is_object() && refusal->extra.contains("elsewhere") ? refusal->extra["elsewhere"]
                                                                                          : Json(nullptr);
      return reject(event.seq, refusal->status,
                    {{"code", "input-elsewhere"}, {"message", refusal->message}, {"elsewhere", elsewhere}});
    }
  }
  HTTPRequest request = Router::linkRequest("POST", "/input", {{"content-type", "application/json"}}, event.json, origin);
  auto [status, headers, body] = Router::call(request);
  if (status != 200) {
    Json answer = parseJson(body);
    if (answer.is_discarded() || !answer.is_object()) answer = Json::object();
    Json r = Json::object();
    if (answer.contains("code") && answer["code"].is_string()) r["code"] = answer["code"];
    if (answer.contains("error") && answer["error"].is_string()) r["message"] = answer["error"];
    if (answer.contains("controllerDevice")) r["controllerDevice"] = answer["controllerDevice"];
    if (answer.contains("elsewhere")) r["elsewhere"] = answer["elsewhere"];
    return reject(event.seq, status, r);
  }
  if (authority) authority->activity(device_, authority->clock().now());
}

void LinkPeer::rpc(const RpcRequest& request, Bytes body, std::shared_ptr<RpcResponder> responder) {
  std::string route = routeOf(request.path);
  auto server = server_.lock();
  if (route == "/term" || route.rfind("/term/", 0) == 0) {
    if (server && server->authorityMode()) return fail(*responder, 404, "no such endpoint " + route);
    auto device = server ? server->pairedDevice(device_.id) : std::nullopt;
    if (!device) return fail(*responder, 401, "unauthorized");
    TerminalEntry entry;
    {
      std::lock_guard lock(terminalLock);
      entry = terminalEntry;
    }
    if (!entry) entry = serveTerminalCall;
    return entry(request.method, request.path, request.duplex, body, std::move(responder), *device);
  }
  if (request.duplex) return fail(*responder, 400, "no duplex requests on " + route);
  std::string method = request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!RemoteAccess::allowed().count(method + " " + route)) return fail(*responder, 404, "no such endpoint " + route);
  std::shared_ptr<const RemoteDevice> caller;
  if (server && server->authorityMode()) {
    auto made = std::make_shared<RemoteDevice>();
    made->id = device_.id;
    made->name = device_.name;
    made->pairedAt = static_cast<double>(Clock::real().wallMillis());
    caller = made;
  } else if (auto device = server ? server->pairedDevice(device_.id) : std::nullopt) {
    caller = std::make_shared<const RemoteDevice>(std::move(*device));
  }
  if (!caller) return fail(*responder, 401, "unauthorized");

  HTTPRequest http = Router::linkRequest(request.method, request.path,
                                         std::map<std::string, std::string>(request.headers.begin(), request.headers.end()),
                                         std::move(body), caller);
  auto transport = std::make_shared<LinkRPCTransport>(responder, session_);
  {
    Connection connection(transport);
    try {
      Router::handle(http, connection);
    } catch (...) {
      Router::answerFailure(connection, std::current_exception());
    }
  }
  if (!transport->failed()) transport->finish();
}

std::shared_ptr<LinkVideoSink> LinkPeer::video(const Json& message) {
  auto number = streamNumber(message);
  if (!number) return nullptr;
  std::lock_guard lock(lock_);
  auto it = videos_.find(static_cast<uint8_t>(*number));
  return it == videos_.end() ? nullptr : it->second;
}

void LinkPeer::mediaEvent(const ServerMediaEvent& event) {
  auto sinkOf = [this](uint8_t stream) -> std::shared_ptr<LinkVideoSink> {
    std::lock_guard lock(lock_);
    auto it = videos_.find(stream);
    return it == videos_.end() ? nullptr : it->second;
  };
  if (auto* rate = std::get_if<TargetBitrateEvent>(&event)) {
    std::vector<std::shared_ptr<LinkVideoSink>> sinks;
    {
      std::lock_guard lock(lock_);
      encoderBps_ = rate->encoderBps;
      for (auto& entry : videos_) sinks.push_back(entry.second);
    }
    for (auto& sink : sinks) sink->targetBitrate(rate->encoderBps);
    if (trace_) trace_->write("rate", {{"targetBps", rate->targetBps}, {"encoderBps", rate->encoderBps}});
  } else if (auto* delivered = std::get_if<FrameDeliveredEvent>(&event)) {
    if (auto sink = sinkOf(delivered->stream)) sink->frameDelivered(delivered->frame);
  } else if (auto* recovery = std::get_if<RecoveryNeededEvent>(&event)) {
    if (auto sink = sinkOf(recovery->stream)) sink->recoveryNeeded(recovery->lastDelivered);
    if (trace_)
      trace_->write("need", {{"stream", recovery->stream}, {"what", "recovery"},
                             {"lastDelivered", recovery->lastDelivered ? Json(*recovery->lastDelivered) : Json(nullptr)}});
  } else if (auto* key = std::get_if<KeyframeNeededEvent>(&event)) {
    if (auto sink = sinkOf(key->stream)) sink->keyframeNeeded();
    if (trace_) trace_->write("need", {{"stream", key->stream}, {"what", "key"}});
  }
}

void LinkPeer::report(const Json& message) {
  auto parsed = LinkReports::read(message);
  if (!parsed) return;
  std::optional<StreamRTTSummary> rtt;
  try {
    rtt = LinkReports::rttSummary(media_->stats());
  } catch (const LinkError&) {
  }
  reports_->received(*parsed, rtt, Clock::real().now());
}

namespace {

// The "id" a refused open echoes: what the phone sent, null when it sent none.
Json sentID(const Json& message) {
  auto it = message.find("id");
  return it == message.end() ? Json(nullptr) : *it;
}

}  // namespace

void LinkPeer::openVideo(const Json& message) {
  auto number = streamNumber(message);
  if (!number) {
    send({{"t", "video.error"}, {"id", sentID(message)}, {"status", 400}, {"message", "id must be a stream number 1…255"}});
    return;
  }
  const auto id = static_cast<uint8_t>(*number);
  std::shared_ptr<LinkVideoSink> sink;
  {
    std::lock_guard lock(lock_);
    if (videos_.contains(id)) {
      send({{"t", "video.error"}, {"id", id}, {"status", 409}, {"message", "video stream " + std::to_string(id) + " is open"}});
      return;
    }
    if (videos_.size() >= maxVideoStreams()) {
      send({{"t", "video.error"}, {"id", id}, {"status", 503}, {"message", "too many video streams"}});
      return;
    }
    sink = std::make_shared<LinkVideoSink>(media_, id, encoderBps_);
    videos_[id] = sink;
  }
  sink->setReports(reports_);
  sink->setTrace(trace_);
  std::weak_ptr<LinkPeer> weak = weak_from_this();
  sink->setShapeCallback([weak, id](const ClientCursorShape& shape) {
    if (auto peer = weak.lock()) peer->send(LinkVideoStream::shapeMessage(id, shape));
  });
  sink->setStatusCallback([weak, id](const ScreenDisplayState& state, const std::optional<ConsoleState>& console) {
    if (auto peer = weak.lock()) peer->send(LinkVideoStream::statusMessage(id, state, console));
  });
  std::shared_ptr<const RemoteDevice> origin;
  if (paired_) {
    origin = std::make_shared<const RemoteDevice>(*paired_);
  } else {
    auto made = std::make_shared<RemoteDevice>();
    made->id = device_.id;
    made->name = device_.name;
    origin = made;
  }
  auto self = shared_from_this();
  auto stream = std::make_shared<LinkVideoStream>();
  stream->session = media_;
  stream->sink = sink;
  stream->request = LinkVideoStream::requestFor(message, origin);
  stream->label = "video: " + label_ + " stream " + std::to_string(id);
  stream->send = [self](const Json& m) { self->send(m); };
  stream->removed = [self, id, sink] {
    std::lock_guard lock(self->lock_);
    auto it = self->videos_.find(id);
    if (it != self->videos_.end() && it->second == sink) self->videos_.erase(it);
  };
  std::thread([stream] { stream->run(); }).detach();
}

void LinkPeer::openAudio(const Json& message) {
  auto number = streamNumber(message);
  if (!number) {
    send({{"t", "audio.error"}, {"id", sentID(message)}, {"status", 400}, {"message", "id must be a stream number 1…255"}});
    return;
  }
  const auto id = static_cast<uint8_t>(*number);
  LinkAudioStream stream;
  stream.stream = id;
  {
    std::lock_guard lock(lock_);
    if (audios_.contains(id)) {
      send({{"t", "audio.error"}, {"id", id}, {"status", 409}, {"message", "audio stream " + std::to_string(id) + " is open"}});
      return;
    }
    if (audios_.size() >= maxAudioStreams) {
      send({{"t", "audio.error"}, {"id", id}, {"status", 503}, {"message", "too many audio streams"}});
      return;
    }
    audios_[id] = stream;
  }
  LinkAudioSource source;
  {
    std::lock_guard lock(audioSourceLock);
    source = audioSourceOverride ? *audioSourceOverride : LinkAudioSource::system();
  }
  auto self = shared_from_this();
  std::thread([self, stream, source] {
    auto flag = stream.flag;
    const uint8_t id = stream.stream;
    stream.run(
        *self->media_, source, [&self](const Json& m) { self->send(m); },
        [&self, id, flag] {
          std::lock_guard lock(self->lock_);
          auto it = self->audios_.find(id);
          if (it != self->audios_.end() && it->second.flag == flag) self->audios_.erase(it);
        });
  }).detach();
}

}  // namespace kelo
