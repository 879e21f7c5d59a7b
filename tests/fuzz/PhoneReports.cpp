// Feeds arbitrary bytes as a "report" control message: whatever reads as a playout report
// must read back from its own JSON form (numbers rounded to one decimal there) to the same
// form, grade and summarise without fault.
#include "base/Log.h"
#include "Promise.h"
#include "server/remote/media/LinkReports.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kelo::Log::setSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  kelo::Json message = kelo::parseJson(std::string(reinterpret_cast<const char*>(data), size));
  if (message.is_discarded()) return 0;
  auto report = kelo::LinkReports::read(message);
  if (!report) return 0;
  check(report->mode == "smooth" || report->mode == "latency");
  auto again = kelo::StreamPlayoutReport::fromJson(report->json());
  check(again && again->json() == report->json());
  kelo::LinkReports reports("link fuzz");
  reports.received(*report, kelo::StreamRTTSummary{1, 2, 3, 40}, 0);
  reports.received(*report, std::nullopt, 0.5);
  auto tail = reports.takeTail();
  check(tail && tail->rfind("phone ", 0) == 0);
  check(report->audio.has_value() == (tail->find("; audio ") != std::string::npos));
  return 0;
}
