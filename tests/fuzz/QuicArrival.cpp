// Arbitrary UDP payloads arriving at a listening endpoint: the connection-id map, the admission
// guard and the start of new server connections, in-process. An input is up to eight datagrams,
// each a source byte (which of eight addresses sent it), a two-byte big-endian length and the
// payload. One endpoint serves every input (starting one costs its threads, sockets and
// certificate, which made a fresh one per input run at some 60 inputs a second); after each
// input every connection it started is ended and every admission it took released, so what one
// input leaves behind never decides another's outcome. Promise: nothing crashes and the
// endpoint still serves a handshake afterwards (checked on every 64th input, as it costs a real
// one).
#include "Promise.h"
#include "link/core/async/Runtime.h"
#include "link/core/session/TargetBitrate.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/quic/QuicEngine.h"
#include "link/core/server/Guard.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <memory>
#include <string>

using namespace kk_link;
using transport::quic::Engine;

namespace {

std::shared_ptr<Engine> listening(const std::string& key) {
  Engine::Config config;
  config.secretKey = key;
  config.server = true;
  config.sockets.push_back({asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true});
  config.transport = endpoint::transport_config(endpoint::Role::server, cc::TargetBitrate::make(3'500'000));
  guard::GuardSettings settings;
  settings.exemptLoopback = false;
  config.guard = std::make_shared<guard::Guard>(settings);
  return Engine::start(std::move(config));
}

// A real client still completes its transport handshake with the endpoint.
bool stillServes(const std::shared_ptr<Engine>& server, const std::string& clientKey) {
  Engine::Config config;
  config.secretKey = clientKey;
  config.sockets.push_back({asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true});
  config.transport = endpoint::transport_config(endpoint::Role::client, cc::TargetBitrate::make(3'500'000));
  auto client = Engine::start(std::move(config));
  auto target = server->local_endpoints().front();
  bool ok = false;
  try {
    auto conn = asio::co_spawn(runtime::runtime().executor(),
                               client->connect(target, server->public_key(), cc::TargetBitrate::make(3'500'000)),
                               asio::use_future)
                    .get();
    ok = conn != nullptr;
  } catch (const std::exception&) {
  }
  client->shutdown();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string clientKey = binding::generate_link_key();
  // Never shut down: its threads may still run at exit.
  static const std::shared_ptr<Engine> server = listening(binding::generate_link_key());
  static uint64_t inputs = 0;
  size_t at = 0;
  for (int n = 0; n < 8 && at + 3 <= size; ++n) {
    uint8_t source = data[at] % 8;
    size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    asio::ip::udp::endpoint from(asio::ip::make_address_v4("127.0.0." + std::to_string(10 + source)),
                                 uint16_t(40000 + source));
    server->inject_packet(0, from, std::string_view(reinterpret_cast<const char*>(data + at), length));
    at += length;
  }
  if (++inputs % 64 == 1) check(stillServes(server, clientKey));
  server->end_connections();
  return 0;
}
