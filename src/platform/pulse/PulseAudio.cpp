#include "platform/pulse/PulseAudio.h"

#include "base/system/SpawnSignals.h"
#include "platform/pulse/PulseConnection.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace kelo::platform {

namespace {

constexpr uint32_t tapRate = 48000;
constexpr uint32_t tapChannels = 2;
constexpr const char* clientName = "Kelo Desk audio";

struct SinkFacts {
  std::string name;
  std::string description;
  std::string monitor;
  uint32_t rate = 0;
  pa_usec_t configuredLatency = 0;
  bool found = false;
};

void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* raw) {
  auto* facts = static_cast<SinkFacts*>(raw);
  if (eol == 0 && info && !facts->found) {
    facts->found = true;
    facts->name = info->name ? info->name : "";
    facts->description = info->description ? info->description : facts->name;
    facts->monitor = info->monitor_source_name ? info->monitor_source_name : "";
    facts->rate = info->sample_spec.rate;
    facts->configuredLatency = info->configured_latency;
  }
}

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// The default sink; lock held. Empty `found` when there is none.
SinkFacts defaultSink(PulseConnection& connection) {
  struct Context {
    PulseConnection* connection;
    std::string name;
  } ctx{&connection, {}};
  auto* op = pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* raw) {
        auto* c = static_cast<Context*>(raw);
        if (info && info->default_sink_name) c->name = info->default_sink_name;
        signalLoop(c->connection->loop());
      },
      &ctx);
  // The server-info callback has no end-of-list call: wait for the operation itself.
  connection.finish(op);
  SinkFacts facts;
  if (ctx.name.empty()) return facts;
  struct SinkWait {
    PulseConnection* connection;
    SinkFacts* facts;
  } wait{&connection, &facts};
  op = pa_context_get_sink_info_by_name(
      connection.context(), ctx.name.c_str(),
      [](pa_context* c, const pa_sink_info* info, int eol, void* raw) {
        auto* w = static_cast<SinkWait*>(raw);
        sinkInfo(c, info, eol, w->facts);
        signalLoop(w->connection->loop());
      },
      &wait);
  connection.finish(op);
  return facts;
}

SinkFacts sinkByIndex(PulseConnection& connection, uint32_t index) {
  SinkFacts facts;
  struct SinkWait {
    PulseConnection* connection;
    SinkFacts* facts;
  } wait{&connection, &facts};
  auto* op = pa_context_get_sink_info_by_index(
      connection.context(), index,
      [](pa_context* c, const pa_sink_info* info, int eol, void* raw) {
        auto* w = static_cast<SinkWait*>(raw);
        sinkInfo(c, info, eol, w->facts);
        signalLoop(w->connection->loop());
      },
      &wait);
  connection.finish(op);
  return facts;
}

struct SinkInputFacts {
  uint32_t index = 0;
  uint32_t sink = 0;
  std::optional<pid_t> pid;
  std::string binary;
  bool corked = false;
};

std::vector<SinkInputFacts> sinkInputs(PulseConnection& connection) {
  struct ListWait {
    PulseConnection* connection;
    std::vector<SinkInputFacts> list;
  } wait{&connection, {}};
  auto* op = pa_context_get_sink_input_info_list(
      connection.context(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* raw) {
        auto* w = static_cast<ListWait*>(raw);
        if (eol == 0 && info) {
          SinkInputFacts facts;
          facts.index = info->index;
          facts.sink = info->sink;
          facts.corked = info->corked != 0;
          if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
            char* end = nullptr;
            errno = 0;
            long value = std::strtol(pid, &end, 10);
            if (errno == 0 && end != pid && *end == '\0' && value > 0 && value <= INT32_MAX) {
              facts.pid = static_cast<pid_t>(value);
            }
          }
          if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) {
            facts.binary = binary;
          }
          w->list.push_back(std::move(facts));
        }
        signalLoop(w->connection->loop());
      },
      &wait);
  connection.finish(op);
  return wait.list;
}

class PulseTap final : public AudioTap {
 public:
  PulseTap(std::unique_ptr<PulseConnection> connection, std::string monitor, std::optional<uint32_t> sinkInput)
      : connection_(std::move(connection)), monitor_(std::move(monitor)), sinkInput_(sinkInput) {}
  ~PulseTap() override { stop(); }

  AudioTapFormat format() override { return AudioTapFormat{tapRate, tapChannels, true, 32, false}; }

  void start(AudioIOCallback callback) override {
    PulseConnection::Lock lock(*connection_);
    if (stream_) throw AudioTapError(AudioTapError::Step::start, "already started");
    callback_ = std::move(callback);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, tapRate, tapChannels};
    stream_ = pa_stream_new(connection_->context(), "Kelo Desk audio tap", &spec, nullptr);
    if (!stream_) throw AudioTapError(AudioTapError::Step::registerIO, connection_->lastError());
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* raw) { signalLoop(static_cast<PulseTap*>(raw)->connection_->loop()); }, this);
    pa_stream_set_read_callback(stream_, &PulseTap::onRead, this);
    if (sinkInput_ && pa_stream_set_monitor_stream(stream_, *sinkInput_) < 0) {
      std::string error = connection_->lastError();
      release();
      throw AudioTapError(AudioTapError::Step::start, error);
    }
    // Without an adjusted latency a null sink's monitor hands its data over in 2 s bursts.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, flags) < 0) {
      std::string error = connection_->lastError();
      release();
      throw AudioTapError(AudioTapError::Step::start, error);
    }
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        std::string error = connection_->lastError();
        release();
        throw AudioTapError(AudioTapError::Step::start, error);
      }
      pa_threaded_mainloop_wait(connection_->loop());
    }
  }

  void stop() override {
    PulseConnection::Lock lock(*connection_);
    release();
  }

 private:
  // Lock held.
  void release() {
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void onRead(pa_stream* stream, size_t, void* raw) {
    auto* self = static_cast<PulseTap*>(raw);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      // A hole (no data) is what the server lost; the ring's silence fill covers it.
      if (data) {
        AudioBuffer buffer{data, static_cast<uint32_t>(bytes), tapChannels};
        self->callback_(std::span<const AudioBuffer>(&buffer, 1), std::nullopt);
      }
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<PulseConnection> connection_;
  std::string monitor_;
  std::optional<uint32_t> sinkInput_;
  pa_stream* stream_ = nullptr;
  AudioIOCallback callback_;
};

class PulsePlayer final : public AudioPlayer {
 public:
  explicit PulsePlayer(pid_t pid) : pid_(pid) {}
  ~PulsePlayer() override { terminate(); }
  pid_t pid() const override { return pid_; }
  bool running() override {
    if (reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return !reaped_;
  }
  void terminate() override {
    if (reaped_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::unique_ptr<PulseConnection> connect(AudioTapError::Step step) {
  try {
    return std::make_unique<PulseConnection>(clientName);
  } catch (const std::exception& e) {
    throw AudioTapError(step, e.what());
  }
}

}  // namespace

// The restart watch: a connection of its own, made again after each loss, on a thread.
struct PulseAudio::Watch {
  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<std::pair<uint64_t, std::function<void()>>> listeners;
  uint64_t nextId = 1;
  bool connected = false;
  std::thread thread;

  void run() {
    std::unique_lock guard(lock);
    while (!stopping) {
      guard.unlock();
      std::unique_ptr<PulseConnection> connection;
      // Set on the connection's own thread with its lock held, so it takes no lock of ours.
      auto lost = std::make_shared<std::atomic<bool>>(false);
      try {
        connection = std::make_unique<PulseConnection>("Kelo Desk audio watch");
        connection->setOnLost([this, lost] {
          lost->store(true);
          changed.notify_all();
        });
      } catch (const std::exception&) {
        connection.reset();
      }
      guard.lock();
      connected = connection != nullptr;
      while (!stopping && connection && !lost->load()) changed.wait_for(guard, std::chrono::seconds(1));
      connected = false;
      if (stopping) break;
      if (connection) {
        auto listeners = this->listeners;
        guard.unlock();
        connection.reset();
        for (auto& [id, listener] : listeners) listener();
        guard.lock();
        continue;
      }
      // No server yet: look again in a second.
      changed.wait_for(guard, std::chrono::seconds(1));
    }
  }
};

PulseAudio::PulseAudio() : watch_(std::make_shared<Watch>()) {}

PulseAudio::~PulseAudio() {
  {
    std::lock_guard guard(watch_->lock);
    watch_->stopping = true;
    watch_->changed.notify_all();
  }
  if (watch_->thread.joinable()) watch_->thread.join();
}

std::unique_ptr<AudioTap> PulseAudio::openTap(const AudioTapTarget& target) {
  auto connection = connect(AudioTapError::Step::createTap);
  std::string monitor;
  std::optional<uint32_t> sinkInput;
  {
    PulseConnection::Lock lock(*connection);
    SinkFacts sink;
    if (target.onlyObject) {
      sinkInput = static_cast<uint32_t>(*target.onlyObject);
      bool found = false;
      for (const auto& input : sinkInputs(*connection)) {
        if (input.index == *sinkInput) {
          sink = sinkByIndex(*connection, input.sink);
          found = true;
        }
      }
      if (!found) throw AudioTapError(AudioTapError::Step::createTap, "no such player");
    } else {
      sink = defaultSink(*connection);
    }
    if (!sink.found || sink.monitor.empty()) throw AudioTapError(AudioTapError::Step::createTap, "no output with a monitor");
    monitor = sink.monitor;
  }
  return std::make_unique<PulseTap>(std::move(connection), monitor, sinkInput);
}

std::optional<AudioOutputLatency> PulseAudio::outputLatency() {
  try {
    PulseConnection connection(clientName);
    PulseConnection::Lock lock(connection);
    auto sink = defaultSink(connection);
    if (!sink.found || sink.rate == 0) return std::nullopt;
    // The configured latency is the sink's own; its current latency counts what players queued.
    AudioOutputLatency out;
    out.device = sink.description;
    out.sampleRate = sink.rate;
    out.latencyFrames = static_cast<uint32_t>(sink.configuredLatency * sink.rate / 1'000'000);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<AudioClientProcess> PulseAudio::clientProcesses() {
  std::vector<AudioClientProcess> out;
  try {
    PulseConnection connection(clientName);
    PulseConnection::Lock lock(connection);
    for (const auto& input : sinkInputs(connection)) {
      if (!input.pid) continue;
      out.push_back({input.index, *input.pid, input.binary, !input.corked});
    }
  } catch (const std::exception&) {
  }
  return out;
}

std::unique_ptr<AudioPlayer> PulseAudio::play(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  SpawnSignals signals;
  std::string volume = "--volume=65536";
  char* argv[] = {const_cast<char*>(playerPath), volume.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, playerPath, &actions, signals.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::strerror(rc));
  return std::make_unique<PulsePlayer>(pid);
}

Subscription PulseAudio::watchRestarts(std::function<void()> onRestart) {
  std::lock_guard guard(watch_->lock);
  uint64_t id = watch_->nextId++;
  watch_->listeners.emplace_back(id, std::move(onRestart));
  if (!watch_->thread.joinable()) {
    watch_->thread = std::thread([watch = watch_.get()] { watch->run(); });
  }
  std::weak_ptr<Watch> weak = watch_;
  return Subscription([weak, id] {
    if (auto watch = weak.lock()) {
      std::lock_guard g(watch->lock);
      std::erase_if(watch->listeners, [&](const auto& entry) { return entry.first == id; });
    }
  });
}

bool PulseAudio::watching() const {
  std::lock_guard guard(watch_->lock);
  return watch_->connected;
}

void PulseAudio::registerBackend() {
  AudioBackends::registerBackend("pulse", [] { return std::make_shared<PulseAudio>(); });
}

}  // namespace kelo::platform
