#include "platform/pulse/PulseAudio.h"

#include "base/system/SpawnSignals.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseTap.h"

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

constexpr const char* clientName = "Kelo Desk audio";

struct SinkFacts {
  std::string name;
  std::string description;
  std::string monitor;
  uint32_t index = 0;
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
    facts->index = info->index;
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
  PulseTap::Output output;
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
    output = {sink.name, sink.description, sink.monitor};
  }
  return std::make_unique<PulseTap>(std::move(connection), std::move(output), sinkInput);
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
    // The tap hears the default output only: a player elsewhere is not one it should hear.
    auto heard = defaultSink(connection);
    for (const auto& input : sinkInputs(connection)) {
      if (!input.pid) continue;
      bool playsHere = heard.found && input.sink == heard.index;
      out.push_back({input.index, *input.pid, input.binary, !input.corked && playsHere});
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
