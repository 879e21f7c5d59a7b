// The signalling server's text frames and the signalling URL setting: what the client acts
// on, and the replies it builds from an offer.
#include "server/remote/signal/RemoteSignal.h"

#include <cstdlib>
#include <string>

using kelo::Json;
using kelo::RemoteSignal;

namespace {

void check(bool promise) {
  if (!promise) std::abort();
}

bool isHex(const std::string& text) { return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto message = RemoteSignal::parseMessage(text)) {
    if (message->kind == RemoteSignal::Message::Kind::pong) check(text == "pong");
    if (message->kind == RemoteSignal::Message::Kind::rtc) {
      check(message->id.size() == 32 && isHex(message->id));
      // A reply always names the offer's id and is one of the two reply types.
      std::string reply;
      RemoteSignal::rtcReply(message->id, message->offer, message->from, nullptr,
                             [&](std::string text) { reply = std::move(text); });
      Json parsed = kelo::parseJson(reply);
      check(parsed.is_object() && parsed["id"] == message->id && parsed["type"] == "rtc-error");
      int status = parsed["status"];
      check(status == ((message->offer && message->offer->is_object()) ? 404 : 400));
    }
  }

  auto base = RemoteSignal::parseBase(text);
  if (auto* usable = std::get_if<RemoteSignal::Base>(&base)) {
    const auto& endpoint = usable->endpoint;
    check(!endpoint.host.empty() && endpoint.port >= 1);
    check(endpoint.target.empty() || (endpoint.target[0] == '/' && endpoint.target.back() != '/'));
    check(endpoint.target.find_first_of("?# ") == std::string::npos);
  } else {
    check(!std::get<RemoteSignal::Refused>(base).why.empty());
  }

  std::string detail = RemoteSignal::closeDetail(static_cast<uint16_t>(size), text);
  check(size == 0 ? detail.empty() : detail.rfind(", closed " + std::to_string(static_cast<uint16_t>(size)), 0) == 0);
  return 0;
}
