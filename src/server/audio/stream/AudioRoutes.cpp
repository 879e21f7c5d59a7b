#include "server/audio/capture/AudioRegistry.h"
#include "server/audio/stream/AudioWire.h"
#include "server/host/routes/Routes.h"

namespace kelo::Router {

void audio(const HTTPRequest&, Connection& connection) {
  if (!audioEnabled()) throw HTTPError(503, "audio off");
  auto registry = AudioRegistry::shared();
  auto client = registry->subscribe();
  struct Leave {
    AudioRegistry& registry;
    std::shared_ptr<AudioCapture::Client>& client;
    ~Leave() { registry.unsubscribe(client); }
  } leave{*registry, client};

  Clock& clock = registry->clock();
  auto headers = AudioWire::responseHeaders(client->cookie, client->videoOffset.totalMs(), connection.wire);
  if (!connection.writeHead(200, headers, false) || connection.peerClosed()) return;
  for (;;) {
    auto items = client->queue->popAll(clock, clock.now() + 0.5);
    if (items.empty() && client->queue->closed()) return;
    for (const auto& item : items) {
      if (!connection.send(AudioWire::part(item.packet.data, item.seq, item.packet.timeMs, connection.wire.boundary))) {
        return;
      }
    }
    if (connection.peerClosed()) return;
  }
}

void audioStats(const HTTPRequest&, Connection& connection) {
  Json stats = AudioRegistry::shared()->statsJSON();
  stats["enabled"] = audioEnabled();
  connection.json(200, stats);
}

}  // namespace kelo::Router
