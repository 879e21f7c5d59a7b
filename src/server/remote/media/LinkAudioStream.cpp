#include "server/remote/media/LinkAudioStream.h"

#include "base/text/Encoding.h"
#include "server/audio/capture/AudioRegistry.h"
#include "server/audio/stream/AudioWire.h"
#include "server/host/http/HTTPError.h"

#include <algorithm>

namespace kelo {

namespace {

// A silent capture must not keep a closed stream waiting long.
constexpr double passWait = 0.25;

}  // namespace

LinkAudioSource LinkAudioSource::system() {
  LinkAudioSource source;
  source.enabled = [] { return Router::audioEnabled(); };
  source.subscribe = [] { return AudioRegistry::shared()->subscribe(); };
  source.unsubscribe = [](const std::shared_ptr<AudioCapture::Client>& client) {
    AudioRegistry::shared()->unsubscribe(client);
  };
  source.clock = &Clock::real();
  return source;
}

Json LinkAudioStream::openedMessage(uint8_t stream, const AudioCapture::Client& client) {
  Json message = {{"t", "audio.opened"}, {"id", stream},   {"codec", "opus"},
                  {"rate", 48000},       {"channels", 2}, {"frames", 960},
                  {"videoOffsetMs", client.videoOffset.totalMs()}};
  if (client.cookie && !client.cookie->empty()) message["cookie"] = base64Encode(*client.cookie);
  return message;
}

void LinkAudioStream::run(LinkMediaSession& session, const LinkAudioSource& source,
                          const std::function<void(const Json&)>& send, const std::function<void()>& removed) const {
  std::shared_ptr<AudioCapture::Client> client;
  try {
    if (source.enabled && !source.enabled()) throw HTTPError(503, "audio off");
    client = source.subscribe();
    if (!client) throw HTTPError(503, "audio capture did not start");
  } catch (const HTTPError& error) {
    send({{"t", "audio.error"}, {"id", stream}, {"status", error.status}, {"message", error.message}});
    if (removed) removed();
    return;
  } catch (const std::exception& error) {
    send({{"t", "audio.error"}, {"id", stream}, {"status", 500}, {"message", error.what()}});
    if (removed) removed();
    return;
  }
  try {
    session.openAudio(stream);
  } catch (const std::exception&) {
    // A closed session is noticed by the first pass.
  }
  send(openedMessage(stream, *client));
  Clock& clock = source.clock ? *source.clock : Clock::real();
  std::string reason;
  if (flag->on()) {
    reason = "closed by the phone";
  } else {
    for (;;) {
      if (session.isClosed()) {
        reason = "the session ended";
        break;
      }
      auto items = client->queue->popAll(clock, clock.now() + passWait);
      for (const auto& item : items) {
        const uint64_t timeUs = static_cast<uint64_t>(std::max<int64_t>(item.packet.timeMs, 0)) * 1000;
        try {
          session.sendAudio(stream, timeUs, item.packet.data);
        } catch (const std::exception&) {
        }
      }
      if (items.empty() && client->queue->closed()) {
        reason = "the capture stopped";
        break;
      }
      if (flag->on()) {
        reason = "closed by the phone";
        break;
      }
    }
  }
  try {
    session.closeAudio(stream);
  } catch (const std::exception&) {
  }
  send({{"t", "audio.closed"}, {"id", stream}, {"reason", reason}});
  if (source.unsubscribe) source.unsubscribe(client);
  if (removed) removed();
}

}  // namespace kelo
