// The phone's input datagrams as the service takes them: the link's media layer decodes each
// datagram's events and drops stale ones, the session's peer admits each event (a device still
// paired, holding control) and posts it as POST /input from that device, and the virtual
// desktop applies it (without the pauses between the events of one action). An input is a list
// of datagrams, each a two-byte big-endian length and that many bytes, for one session's media
// layer, made fresh for each input. Promises: nothing crashes; every pointer event the desktop
// got lies on one of its displays.
#include "Promise.h"
#include "base/async/Clock.h"
#include "link/media/server/ServerMedia.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/accounts/RemoteControl.h"
#include "server/accounts/RemoteDevices.h"
#include "server/accounts/RemoteIdentity.h"
#include "server/input/LiveInput.h"
#include "server/remote/LinkPeer.h"
#include "server/remote/LinkServer.h"
#include "support/TempFolder.h"

#include <memory>
#include <string>
#include <variant>

using namespace kelo;

namespace {

// A listener that never listens, with one paired phone, and that phone's peer, as the listener
// makes one for an admitted session; the session itself is never asked for on the input path.
struct Service {
  const TempFolder& home;
  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
  RemoteDevices devices{home / RemoteDevices::fileName, Clock::real()};
  std::shared_ptr<LinkServer> server;
  std::shared_ptr<LinkPeer> peer;
  RemoteDevice phone;

  explicit Service(const TempFolder& folder) : home(folder) {
    platform::Platform::setCurrent(desktop);
    // The pauses between the events of a click or a typed text only cost time here.
    LiveInput::setPause([](double) {});
    devices.pair(devices.startPairing().code, "phone-fuzz", "Phone", std::nullopt);
    phone = devices.list().front();
    auto identity = RemoteIdentity::loadOrCreate(home.path.string());
    server = std::make_shared<LinkServer>(LinkOptions{}, LinkServer::Mode{&devices, nullptr},
                                          LinkServerIdentity{"server-1", "Mac", identity.signingKey},
                                          home.path.string());
    peer = std::make_shared<LinkPeer>(nullptr, server, LinkAuthority::Device{phone.id, phone.name}, phone);
  }

  bool onADisplay(platform::GlobalPoint point) {
    for (const auto& [id, f] : desktop->windows().displayBounds()) {
      if (point.x >= f.x && point.x <= f.x + f.width && point.y >= f.y && point.y <= f.y + f.height) return true;
    }
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The folder goes with the process's exit; the service is never destroyed: the desktop's timers
  // may still run.
  static TempFolder home{"kelo-fuzz-input"};
  static Service* service = new Service(home);
  // The idle release may have ended the phone's control since the last input.
  auto& control = RemoteControl::shared();
  if (auto holder = control.holder(); !holder || holder->id != service->phone.id) control.take(service->phone);
  service->desktop->virtualInput().clear();

  kk_link_media::server::ServerMedia media{kk_link_media::server::ServerConfig{}};
  kk_link_media::Micros now = 1'000'000;
  for (size_t at = 0; at + 2 <= size;) {
    size_t length = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    length = std::min(length, size - at);
    media.handle_datagram(now, kk_link_media::ByteView(data + at, length));
    at += length;
    now += 1000;
    while (auto event = media.poll_event()) {
      auto* input = std::get_if<kk_link_media::server::InputReceived>(&*event);
      if (!input) continue;
      const auto& e = input->event;
      service->peer->handleInput({e.seq, kk_link_ffi::InputKind(uint8_t(e.kind)), kk_link_ffi::Bytes(e.json.begin(), e.json.end())});
    }
  }
  for (const auto& record : service->desktop->virtualInput().records()) {
    if (auto* mouse = std::get_if<platform::MouseEvent>(&record.event)) check(service->onADisplay(mouse->point));
  }
  return 0;
}
