// The service as a program that embeds it in authority mode would run it: the link options
// come from the program, not from the environment (kelo-desk itself never selects authority
// mode). "--key-directory DIR" before the service's own arguments selects authority mode
// with that key folder; without it the service runs with no link options.
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/service/ServiceHost.h"

#include <string>
#include <vector>

#if defined(KELO_SANITIZE)
// As in kelo-desk: libx265 keeps a little memory from the start-up measurement of the encoders.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265\n"; }
#endif

int main(int argc, char** argv) {
  using namespace kelo;
  platform::VirtualDesktop::registerBackend();
  std::vector<std::string> arguments(argv, argv + argc);
  ServiceHost::Options options{
      .logName = "kelo-authority-service",
      .appName = std::nullopt,
      .allowsRemote = true,
      .watchInputElsewhere = false,
      .disclaimedEnvironmentKey = "KELO_DISCLAIMED",
      .link = std::nullopt,
      .help = nullptr,
  };
  if (arguments.size() >= 3 && arguments[1] == "--key-directory") {
    LinkOptions link;
    link.keyDirectory = arguments[2];
    link.authority = true;
    options.link = link;
    arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
  }
  ServiceHost::main(arguments, options);
}
