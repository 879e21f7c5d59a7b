#include "server/remote/signal/SignalSocket.h"

#include "server/remote/signal/SignalSession.h"

#include <cstdlib>

namespace kelo {

namespace signalsocket {

IoThread& IoThread::shared() {
  static IoThread* thread = [] {
    auto* made = new IoThread;
    std::atexit([] { shared().stop(); });
    return made;
  }();
  return *thread;
}

}  // namespace signalsocket

SignalConnect signalSocketConnect() {
  return [](const SignalEndpoint& endpoint, SignalEvents events) -> std::shared_ptr<SignalConnection> {
    if (endpoint.secure) return signalsocket::connectTls(endpoint, std::move(events));
    auto session = std::make_shared<signalsocket::Session<signalsocket::PlainSocket>>(
        signalsocket::IoThread::shared(), endpoint, std::move(events));
    session->begin();
    return session;
  };
}

}  // namespace kelo
