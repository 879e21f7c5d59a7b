#include "base/text/Json.h"
#include "server/host/http/HTTPError.h"
#include "server/host/routes/Routes.h"
#include "server/video/flow/StreamFlow.h"
#include "server/video/flow/StreamReports.h"

#include <cmath>

namespace kelo {

namespace {

constexpr double seqLimit = 9'000'000'000'000'000.0;

}  // namespace

void Router::streamAck(const HTTPRequest& request, Connection& connection) {
  const Json object = parseJson(request.body);
  if (object.is_discarded() || !object.is_object()) throw HTTPError(400, "body must be a JSON object");

  auto stream = object.find("stream");
  if (stream == object.end() || !stream->is_string() || !StreamFlowRegistry::isValidID(stream->get<std::string>())) {
    throw HTTPError(400, "stream must be a stream id");
  }
  const std::string id = stream->get<std::string>();

  auto seq = object.find("seq");
  bool seqValid = seq != object.end() && seq->is_number();
  double seqValue = seqValid ? seq->get<double>() : 0;
  if (seqValid && seq->is_number_unsigned()) {
    seqValid = seq->get<uint64_t>() < 9'000'000'000'000'000ULL;
  } else if (seqValid && seq->is_number_integer()) {
    seqValid = seq->get<int64_t>() >= 0;
  } else if (seqValid) {
    seqValid = !std::isnan(seqValue) && seqValue >= 0 && seqValue == std::floor(seqValue) && seqValue < seqLimit;
  }
  if (!seqValid) throw HTTPError(400, "seq must be a non-negative integer");
  uint64_t ackSeq = seq->is_number_integer() ? seq->get<uint64_t>() : static_cast<uint64_t>(seqValue);

  bool keyframe = false;
  if (auto key = object.find("keyframe"); key != object.end() && !key->is_null()) {
    if (!key->is_boolean()) throw HTTPError(400, "keyframe must be a boolean");
    keyframe = key->get<bool>();
  }

  std::optional<StreamPlayoutReport> report;
  if (auto found = object.find("report"); found != object.end()) report = StreamPlayoutReport::fromJson(*found);

  auto flow = StreamFlowRegistry::lookup(id);
  if (!flow) throw HTTPError(404, "no open stream " + id);
  flow->ack(ackSeq, keyframe);
  if (report) flow->received(*report);
  connection.json(200, Json{{"ok", true}, {"net", flow->netQuality().json()}});
}

}  // namespace kelo
