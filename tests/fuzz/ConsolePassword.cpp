// Feeds arbitrary bytes to the console password reader: it must either give a password that
// meets its rules or refuse with one of its 400 messages, and never read out of bounds.
#include "server/host/console/ConsolePasswordBody.h"
#include "server/host/http/HTTPError.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool knownMessage(const std::string& message) {
  for (const char* known : {"body must be a JSON object with a password string",
                            "password must be a string", "password is required",
                            "password is too long (max 1024 UTF-16 units)",
                            "password must not contain control characters"}) {
    if (message == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    kelo::SecretUnits password = kelo::ConsolePasswordBody::parse(body);
    if (password.count() < 1 || password.count() > 1024) std::abort();
    for (size_t i = 0; i < password.count(); ++i) {
      if (password.data()[i] < 0x20 || password.data()[i] == 0x7F) std::abort();
    }
  } catch (const kelo::HTTPError& error) {
    if (error.status != 400 || !knownMessage(error.message)) std::abort();
  }
  return 0;
}
