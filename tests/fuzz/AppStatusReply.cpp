// Feeds arbitrary bytes to the app's reading of a service answer: the HTTP parse either gives
// a status and the bytes after the head or fails with one of its two texts; any JSON body is
// read as a service status and a remote status without throwing, and what they hold keeps
// their own rules.
#include "app/AppError.h"
#include "app/status/RemoteStatus.h"
#include "app/status/ServiceStatus.h"
#include "app/status/UnixHTTP.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  std::string body(answer);
  try {
    kelo::UnixHTTP::Response response = kelo::UnixHTTP::parse(answer);
    size_t head = answer.find("\r\n\r\n");
    if (head == std::string_view::npos || response.body != answer.substr(head + 4)) std::abort();
    body = response.body;
  } catch (const kelo::AppError& error) {
    std::string text = error.description();
    if (text != "no HTTP head in the answer" && !text.starts_with("bad status line: ")) std::abort();
  }
  kelo::Json document = kelo::parseJson(body);
  if (document.is_discarded()) return 0;
  kelo::ServiceStatus status = kelo::ServiceStatus::from(document);
  if (status.automationLabel && status.automationLabel->empty()) std::abort();
  kelo::RemoteStatus remote = kelo::RemoteStatus::from(document);
  if (remote.directAddress && remote.directStatus != "mapped") std::abort();
  if (remote.accountName && remote.accountName->empty()) std::abort();
  if (remote.controller && !remote.controller->connected) std::abort();
  return 0;
}
