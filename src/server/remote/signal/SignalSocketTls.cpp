#include "server/remote/signal/SignalSession.h"

namespace kelo::signalsocket {

bool isIpAddress(const std::string& host) {
  boost::system::error_code error;
  net::ip::make_address(host, error);
  return !error;
}

std::shared_ptr<SignalConnection> connectTls(const SignalEndpoint& endpoint, SignalEvents events) {
  auto session = std::make_shared<Session<TlsSocket>>(IoThread::shared(), endpoint, std::move(events));
  session->begin();
  return session;
}

}  // namespace kelo::signalsocket
