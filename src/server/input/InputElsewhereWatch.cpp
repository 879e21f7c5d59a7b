#include "server/input/InputElsewhereWatch.h"

#include "base/Log.h"

namespace kelo {

using platform::InputApp;
using platform::InputWatchSource;
using platform::LocalInputEvent;

namespace {

std::mutex currentLock;

std::weak_ptr<InputElsewhereWatch> currentWatch;

}  // namespace

std::shared_ptr<InputElsewhereWatch> InputElsewhereWatch::create(InputWatchSource& source,
                                                                 Clock& clock,
                                                                 std::function<bool()> trusted,
                                                                 int32_t me) {
  return std::shared_ptr<InputElsewhereWatch>(
      new InputElsewhereWatch(source, clock, std::move(trusted), me));
}

InputElsewhereWatch::InputElsewhereWatch(InputWatchSource& source, Clock& clock,
                                         std::function<bool()> trusted, int32_t me)
    : source_(source), clock_(clock), trusted_(std::move(trusted)), core_(me),
      queue_("input-elsewhere") {}

InputElsewhereWatch::~InputElsewhereWatch() {
  Timer timer;
  {
    std::lock_guard lock(lock_);
    timer = std::move(timer_);
  }
}

std::shared_ptr<InputElsewhereWatch> InputElsewhereWatch::current() {
  std::lock_guard lock(currentLock);
  return currentWatch.lock();
}

void InputElsewhereWatch::start() {
  {
    std::lock_guard lock(lock_);
    if (timer_.active()) return;
    std::weak_ptr<InputElsewhereWatch> weak = weak_from_this();
    timer_ = Timer::repeating(clock_, queue_, clock_.now(), recheck, 0, [weak] {
      if (auto self = weak.lock()) self->check();
    });
  }
  std::lock_guard lock(currentLock);
  currentWatch = weak_from_this();
}

void InputElsewhereWatch::stop() {
  Timer timer;
  {
    std::lock_guard lock(lock_);
    timer = std::move(timer_);
  }
  timer.cancel();
  source_.remove();
  std::lock_guard lock(currentLock);
  if (currentWatch.lock().get() == this) currentWatch.reset();
}

void InputElsewhereWatch::check() {
  bool trusted = trusted_ && trusted_();
  bool installed = source_.installed();
  if (trusted && !installed) {
    std::weak_ptr<InputElsewhereWatch> weak = weak_from_this();
    bool ok = source_.install([weak](const LocalInputEvent& event) {
      if (auto self = weak.lock()) self->handle(event);
    });
    if (ok) log("input-elsewhere: watching");
  } else if (!trusted && installed) {
    source_.remove();
    log("input-elsewhere: Accessibility gone, not watching");
  }
}

void InputElsewhereWatch::handle(const LocalInputEvent& event) {
  auto due = core_.see(event, clock_.wallMillis());
  if (!due) return;
  std::weak_ptr<InputElsewhereWatch> weak = weak_from_this();
  InputSighting sighting = *due;
  queue_.async([weak, sighting] {
    if (auto self = weak.lock()) self->report(sighting);
  });
}

void InputElsewhereWatch::waitForReports() {
  queue_.sync([] {});
}

void InputElsewhereWatch::report(const InputSighting& sighting) {
  std::optional<InputApp> app;
  if (sighting.origin.kind == InputOrigin::Kind::process) {
    app = apps_.lookup(sighting.origin.pid,
                       [this](int32_t pid) { return source_.application(pid); });
  }
  Json line = sighting.json(app);
  line["type"] = "input-elsewhere";
  std::string text = JsonWriter::compact(line);
  if (text == "{}") return;  // not writable: dropped
  std::function<void(const std::string&)> post;
  {
    std::lock_guard lock(lock_);
    post = postEvent_;
  }
  if (post) post(text + "\n");
}

std::optional<HTTPError> InputElsewhereWatch::yieldRefusal(std::string_view type) {
  auto refusal = core_.refusal(type, clock_.wallMillis());
  if (!refusal) return std::nullopt;
  const InputSighting& seen = refusal->sighting;
  std::optional<InputApp> app;
  if (seen.origin.kind == InputOrigin::Kind::process) app = source_.application(seen.origin.pid);
  if (refusal->log) {
    std::string who;
    if (app && app->name) {
      who = *app->name;
    } else {
      who = seen.origin.kind == InputOrigin::Kind::hardware ? "hardware" : "a process";
    }
    log("input-elsewhere: a phone's input waits (" + who + ")");
  }
  return ElsewhereYield::error(seen, app);
}

Json InputElsewhereWatch::latestJson() const {
  auto seen = core_.latest();
  if (!seen) return nullptr;
  std::optional<InputApp> app;
  if (seen->origin.kind == InputOrigin::Kind::process) app = source_.application(seen->origin.pid);
  return seen->json(app);
}

bool InputElsewhereWatch::watching() const { return source_.installed(); }

void InputElsewhereWatch::setPostEvent(std::function<void(const std::string&)> post) {
  std::lock_guard lock(lock_);
  postEvent_ = std::move(post);
}

}  // namespace kelo
