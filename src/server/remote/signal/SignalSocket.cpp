#include "server/remote/signal/SignalSocket.h"

#include "server/remote/signal/SignalSession.h"

namespace kelo {

namespace signalsocket {

IoThread& IoThread::shared() {
  static IoThread* thread = new IoThread;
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
