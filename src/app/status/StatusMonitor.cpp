#include "app/status/StatusMonitor.h"

#include "app/status/UnixHTTP.h"

namespace kelo {

StatusMonitor::StatusMonitor(MainLoop& loop, std::string socketPath)
    : loop_(loop),
      socketPath_(socketPath),
      events_(loop, std::move(socketPath)),
      self_(std::make_shared<StatusMonitor*>(this)) {}

StatusMonitor::~StatusMonitor() {
  if (timer_) loop_.cancel(*timer_);
}

void StatusMonitor::start() {
  if (started_) return;
  started_ = true;
  tick();
}

void StatusMonitor::tick() {
  timer_.reset();
  schedule();
  refresh();
}

bool StatusMonitor::quiet() const {
  if (!events_.held() || !latest_) return false;
  const ServiceStatus& status = *latest_;
  if (!status.ok || status.error || !status.screenRecording || !status.accessibility || status.automationActive) {
    return false;
  }
  // Devices connect, pair and leave without an event line.
  if (remote_ && remote_->enabled) return false;
  return !(keepPolling && keepPolling());
}

void StatusMonitor::schedule() {
  if (!started_ || timer_ || quiet()) return;
  std::weak_ptr<StatusMonitor*> weak = self_;
  timer_ = loop_.after(interval, [weak] {
    if (auto self = weak.lock()) (*self)->tick();
  });
}

// After each poll: the feed is opened once per run of the service, and the polls go on or
// pause by what was read.
void StatusMonitor::received() {
  if (!latest_) {
    feedTried_ = false;
  } else if (!feedTried_ && started_) {
    feedTried_ = true;
    std::weak_ptr<StatusMonitor*> weak = self_;
    events_.open(
        [weak] {
          if (auto self = weak.lock()) (*self)->refreshForNews();
        },
        [weak](bool held) {
          auto self = weak.lock();
          if (!self) return;
          // A feed that ends after it was held most likely means the service went; the next
          // one that answers gets a feed again.
          if (held) {
            (*self)->feedTried_ = false;
            (*self)->refreshForNews();
          }
          (*self)->schedule();
        });
  }
  schedule();
}

std::pair<std::optional<ServiceStatus>, std::optional<RemoteStatus>> StatusMonitor::poll(
    const std::string& socketPath) {
  std::optional<ServiceStatus> status;
  std::optional<RemoteStatus> remote;
  try {
    Json document = parseJson(UnixHTTP::request(socketPath, "GET", "/status", std::nullopt, pollTimeout).body);
    // Any object counts, an error answer of the service too: it carries the "error" shown.
    if (!document.is_discarded() && document.is_object()) status = ServiceStatus::from(document);
  } catch (const std::exception&) {
  }
  if (!status) return {status, remote};
  try {
    UnixHTTP::Response answer = UnixHTTP::request(socketPath, "GET", "/remote", std::nullopt, pollTimeout);
    Json document = parseJson(answer.body);
    if (answer.status == 200 && !document.is_discarded() && document.is_object()) {
      remote = RemoteStatus::from(document);
    }
  } catch (const std::exception&) {
  }
  return {status, remote};
}

// The poll in flight may have been answered before the news (the service going while the poll
// that its last event line asked for was answered): one more poll follows it then.
void StatusMonitor::refreshForNews() {
  if (inFlight_) {
    again_ = true;
  } else {
    refresh();
  }
}

void StatusMonitor::refresh() {
  if (inFlight_) return;
  inFlight_ = true;
  std::weak_ptr<StatusMonitor*> weak = self_;
  MainLoop* loop = &loop_;
  queue_.async([weak, loop, socketPath = socketPath_] {
    auto result = poll(socketPath);
    loop->post([weak, result] {
      auto self = weak.lock();
      if (!self) return;
      StatusMonitor& monitor = **self;
      monitor.inFlight_ = false;
      monitor.latest_ = result.first;
      monitor.remote_ = result.second;
      monitor.received();
      if (monitor.onUpdate) monitor.onUpdate(monitor.latest_);
      if (std::exchange(monitor.again_, false)) monitor.refresh();
    });
  });
}

void StatusMonitor::requestPermissions() {
  queue_.async([socketPath = socketPath_] {
    try {
      UnixHTTP::request(socketPath, "POST", "/permissions/request", std::string("{}"), permissionTimeout);
    } catch (const std::exception&) {
    }
  });
}

namespace RemoteCalls {

std::optional<std::string> bodyFor(const std::string& method, const std::optional<Json>& body) {
  if (body) {
    std::string text = JsonWriter::compact(*body);
    // compact() writes "{}" for a value it cannot write, which is also the POST default.
    if (!text.empty()) return text;
  }
  if (method == "POST") return std::string("{}");
  return std::nullopt;
}

namespace {
SerialQueue& queue() {
  static SerialQueue queue("kelo-desk-app.remote");
  return queue;
}
}  // namespace

void flush() {
  queue().sync([] {});
}

void call(MainLoop& loop, const std::string& socketPath, const std::string& method, const std::string& path,
          const std::optional<Json>& body, std::function<void(std::optional<RemoteStatus>)> done) {
  queue().async([&loop, socketPath, method, path, payload = bodyFor(method, body), done = std::move(done)] {
    std::optional<RemoteStatus> result;
    try {
      UnixHTTP::Response answer = UnixHTTP::request(socketPath, method, path, payload, 3);
      Json document = parseJson(answer.body);
      if (answer.status == 200 && !document.is_discarded() && document.is_object()) {
        result = RemoteStatus::from(document);
      }
    } catch (const std::exception&) {
    }
    loop.post([done, result] { done(result); });
  });
}

}  // namespace RemoteCalls
}  // namespace kelo
