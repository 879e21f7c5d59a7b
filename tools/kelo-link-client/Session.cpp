// The session script: one step a line, run in order on one dialled session, with every
// control message from the server printed as it arrives and the media dumped to files.

#include <opus/opus.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "Args.h"
#include "VideoStreamTally.h"
#include "base/text/Json.h"
#include "link/facade/KeloLink.h"

using namespace kk_link_ffi;

namespace {

// What the session brought so far; every member under `lock`.
struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<kelo::Json> messages;
  std::map<int, uint64_t> frames;   // by video stream
  std::map<int, uint64_t> packets;  // by audio stream
  uint64_t cursors = 0;
  bool ended = false;
  VideoStreamTally pictures;
  std::chrono::steady_clock::time_point tallied;  // when the receiver's traces were last taken
};

// The receiver keeps a bounded backlog of traces, so they are taken while the session runs
// (often enough that none is dropped) and once more before the summary.
constexpr auto kTallyEvery = std::chrono::milliseconds(250);

void tally(LinkSession& session, Received& r) {
  std::vector<RxTrace> traces;
  int64_t offset = 0;
  try {
    traces = session.takeRxTraces();
    offset = VideoStreamTally::mediaToWallUs(session.mediaNowUs(), std::chrono::system_clock::now());
  } catch (const LinkError&) {
    return;
  }
  std::lock_guard guard(r.lock);
  r.pictures.add(traces, offset);
  r.tallied = std::chrono::steady_clock::now();
}

// Annex B access units appended as they come, or 16-bit little-endian 48 kHz stereo PCM.
struct Dumps {
  std::map<int, std::unique_ptr<std::ofstream>> video;
  std::map<int, std::unique_ptr<std::ofstream>> audio;
  std::map<int, OpusDecoder*> decoders;
  ~Dumps() {
    for (auto& [stream, decoder] : decoders) opus_decoder_destroy(decoder);
  }
};

std::unique_ptr<std::ofstream> openDump(const std::string& path) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*file) throw std::runtime_error("cannot write " + path);
  return file;
}

int streamWord(const std::string& word, const std::string& step) {
  if (word.empty() || word.size() > 3 || word.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(word) < 1 || std::stoi(word) > 255)
    throw UsageError(step + " takes a stream number 1…255, not " + word);
  return std::stoi(word);
}

double secondsWord(const std::string& word, const std::string& step) {
  try {
    size_t used = 0;
    double value = std::stod(word, &used);
    if (used == word.size() && value >= 0 && value <= 3600) return value;
  } catch (const std::exception&) {
  }
  throw UsageError(step + " takes seconds (0…3600), not " + word);
}

uint64_t countWord(const std::string& word, const std::string& step) {
  if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError(step + " takes a count, not " + word);
  return std::stoull(word);
}

struct Step {
  std::string verb;
  std::vector<std::string> words;  // the rest of the line split at blanks; `send`/`input` keep it whole
  std::string rest;
};

// Every step is checked before anything is dialled.
std::vector<Step> parseScript(std::istream& in) {
  std::vector<Step> steps;
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    Step step;
    size_t blank = line.find_first_of(" \t");
    step.verb = line.substr(0, blank);
    if (blank != std::string::npos) step.rest = line.substr(line.find_first_not_of(" \t", blank));
    std::istringstream words(step.rest);
    for (std::string w; words >> w;) step.words.push_back(w);
    const auto& v = step.verb;
    const size_t n = step.words.size();
    if (v == "send" || v == "input") {
      kelo::Json json = kelo::parseJson(step.rest);
      if (!json.is_object()) throw UsageError(v + " takes a JSON object");
    } else if (v == "wait") {
      if (n < 1 || n > 2) throw UsageError("wait takes T [SECONDS]");
      if (n == 2) secondsWord(step.words[1], v);
    } else if (v == "video" || v == "audio") {
      if (n != 2) throw UsageError(v + " takes STREAM FILE");
      streamWord(step.words[0], v);
    } else if (v == "frames" || v == "packets") {
      if (n < 2 || n > 3) throw UsageError(v + " takes STREAM COUNT [SECONDS]");
      streamWord(step.words[0], v);
      countWord(step.words[1], v);
      if (n == 3) secondsWord(step.words[2], v);
    } else if (v == "sleep") {
      if (n != 1) throw UsageError("sleep takes SECONDS");
      secondsWord(step.words[0], v);
    } else {
      throw UsageError("unknown script step " + v);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

std::string summary(Received& r) {
  std::lock_guard guard(r.lock);
  kelo::Json frames = kelo::Json::object(), packets = kelo::Json::object();
  for (auto& [s, n] : r.frames) frames[std::to_string(s)] = n;
  for (auto& [s, n] : r.packets) packets[std::to_string(s)] = n;
  return kelo::JsonWriter::compact(
      {{"frames", frames}, {"audioPackets", packets}, {"cursors", r.cursors}, {"video", r.pictures.json()}});
}

}  // namespace

void checkSessionScript(const std::string& script) {
  std::istringstream in(script);
  parseScript(in);
}

int runSessionScript(const std::shared_ptr<LinkSession>& session, const std::string& script) {
  std::istringstream in(script);
  auto steps = parseScript(in);
  auto received = std::make_shared<Received>();
  auto dumps = std::make_shared<Dumps>();
  std::mutex dumpLock;

  std::thread control([session, received] {
    while (auto text = session->recvControl()) {
      say("control " + *text);
      kelo::Json m = kelo::parseJson(*text);
      std::lock_guard guard(received->lock);
      received->messages.push_back(m);
      received->changed.notify_all();
    }
    std::lock_guard guard(received->lock);
    received->ended = true;
    received->changed.notify_all();
  });
  std::thread media([session, received, dumps, &dumpLock] {
    std::vector<opus_int16> pcm(5760 * 2);
    while (auto event = session->nextClientEvent()) {
      if (auto* f = std::get_if<FrameEvent>(&*event)) {
        {
          std::lock_guard guard(dumpLock);
          auto it = dumps->video.find(f->frame.stream);
          if (it != dumps->video.end()) it->second->write(f->frame.au.data(), std::streamsize(f->frame.au.size())).flush();
        }
        try {
          session->frameDecoded(f->frame.stream, f->frame.frame, true);
        } catch (const LinkError&) {
        }
        bool due = false;
        {
          std::lock_guard guard(received->lock);
          received->frames[f->frame.stream] += 1;
          received->changed.notify_all();
          due = std::chrono::steady_clock::now() - received->tallied >= kTallyEvery;
        }
        if (due) tally(*session, *received);
      } else if (auto* a = std::get_if<AudioEvent>(&*event)) {
        {
          std::lock_guard guard(dumpLock);
          auto it = dumps->audio.find(a->packet.stream);
          auto decoder = dumps->decoders.find(a->packet.stream);
          if (it != dumps->audio.end() && decoder != dumps->decoders.end()) {
            int samples = opus_decode(decoder->second, reinterpret_cast<const unsigned char*>(a->packet.data.data()),
                                      opus_int32(a->packet.data.size()), pcm.data(), 5760, 0);
            if (samples > 0) it->second->write(reinterpret_cast<const char*>(pcm.data()), samples * 4).flush();
          }
        }
        std::lock_guard guard(received->lock);
        received->packets[a->packet.stream] += 1;
        received->changed.notify_all();
      } else if (std::holds_alternative<CursorEvent>(*event)) {
        std::lock_guard guard(received->lock);
        received->cursors += 1;
      }
    }
  });
  struct Join {
    std::shared_ptr<LinkSession> session;
    std::thread& a;
    std::thread& b;
    ~Join() {
      if (!session->isClosed()) session->close(0, "");
      a.join();
      b.join();
    }
  } join{session, control, media};

  size_t seen = 0;  // messages a "wait" has looked at
  for (const auto& step : steps) {
    const auto& v = step.verb;
    if (v == "send") {
      session->sendControl(kelo::parseJson(step.rest).dump());
    } else if (v == "input") {
      kelo::Json json = kelo::parseJson(step.rest);
      InputKind kind = json.contains("type") && json["type"] == "move" ? InputKind::move : InputKind::discrete;
      session->sendInput(kind, json.dump());
    } else if (v == "wait") {
      const double seconds = step.words.size() == 2 ? secondsWord(step.words[1], v) : 10;
      std::unique_lock guard(received->lock);
      bool found = false;
      received->changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
        for (; seen < received->messages.size() && !found; ++seen)
          found = received->messages[seen].is_object() && received->messages[seen].value("t", "") == step.words[0];
        return found || received->ended;
      });
      if (!found) {
        const bool ended = received->ended;
        guard.unlock();
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g s", seconds);
        say("no " + step.words[0] + " within " + limit);
        // The session ended under the wait: how is the answer.
        if (ended) say(session->closed().description);
        tally(*session, *received);
        say(summary(*received));
        return 1;
      }
    } else if (v == "video" || v == "audio") {
      int stream = streamWord(step.words[0], v);
      std::lock_guard guard(dumpLock);
      if (v == "video") {
        dumps->video[stream] = openDump(step.words[1]);
      } else {
        int error = 0;
        OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
        if (!decoder) throw std::runtime_error("opus decoder: " + std::string(opus_strerror(error)));
        if (auto old = dumps->decoders.find(stream); old != dumps->decoders.end()) opus_decoder_destroy(old->second);
        dumps->decoders[stream] = decoder;
        dumps->audio[stream] = openDump(step.words[1]);
      }
    } else if (v == "frames" || v == "packets") {
      int stream = streamWord(step.words[0], v);
      uint64_t count = countWord(step.words[1], v);
      const double seconds = step.words.size() == 3 ? secondsWord(step.words[2], v) : 10;
      std::unique_lock guard(received->lock);
      auto& counts = v == "frames" ? received->frames : received->packets;
      bool got = received->changed.wait_for(guard, std::chrono::duration<double>(seconds),
                                            [&] { return counts[stream] >= count || received->ended; });
      if (!got || counts[stream] < count) {
        guard.unlock();
        say("only " + std::to_string(counts[stream]) + " " + v + " of stream " + std::to_string(stream));
        tally(*session, *received);
        say(summary(*received));
        return 1;
      }
    } else if (v == "sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(secondsWord(step.words[0], v)));
    }
  }
  tally(*session, *received);
  session->close(0, "");
  say(session->closed().description);
  say(summary(*received));
  return 0;
}
