#include "server/video/stream/StreamRequestOptions.h"

#include "server/host/http/HTTPError.h"
#include "server/video/flow/StreamCodecs.h"
#include "server/video/flow/StreamFlow.h"

namespace kelo {

namespace {

std::optional<std::string> item(const HTTPRequest& request, const char* name) {
  auto found = request.query.find(name);
  if (found == request.query.end()) return std::nullopt;
  return found->second;
}

}  // namespace

StreamRequestOptions StreamRequestOptions::parse(const HTTPRequest& request) {
  StreamRequestOptions options;
  options.codecs = StreamCodecs::parse(item(request, "codecs"));
  if (auto stream = item(request, "stream"); stream && !stream->empty()) {
    if (!StreamFlowRegistry::isValidID(*stream)) {
      throw HTTPError(400, "stream must be 8\u201364 characters of A-Z a-z 0-9 _ -");
    }
    options.streamID = *stream;
  }
  if (auto ack = item(request, "ack")) {
    if (*ack == "1") {
      options.ack = true;
    } else if (!ack->empty() && *ack != "0") {
      throw HTTPError(400, "ack must be 1");
    }
  }
  if (auto cursor = item(request, "cursor")) {
    if (*cursor == "client") {
      options.cursorClient = true;
    } else if (!cursor->empty()) {
      throw HTTPError(400, "cursor must be client");
    }
  }
  if (auto kbps = item(request, "maxKbps"); kbps && !kbps->empty()) {
    auto value = parseDecimal(*kbps);
    if (!value || *value < 100 || *value > 100000) throw HTTPError(400, "maxKbps must be an integer 100\u2026100000");
    options.maxKbps = static_cast<int>(*value);
  }
  return options;
}

}  // namespace kelo
