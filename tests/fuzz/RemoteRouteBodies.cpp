// Feeds arbitrary bytes to the /remote route body readers: each gives a value or refuses with
// 400 and one of its own texts, never anything else.
#include "Promise.h"

#include "server/host/http/HTTPError.h"
#include "server/remote/access/RemoteRoutes.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    kelo::RemoteBodies::switchValue(body);
  } catch (const kelo::HTTPError& error) {
    check(error.status == 400 &&
          (error.message == "body must be a JSON object" || error.message == "enabled must be a boolean"));
  }
  try {
    kelo::RemoteBodies::removedId(body);
  } catch (const kelo::HTTPError& error) {
    check(error.status == 400 && (error.message == "body must be a JSON object" || error.message == "id is required"));
  }
  return 0;
}
