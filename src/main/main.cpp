#include "app/KeloApp.h"
#include "app/startup/ProductServices.h"
#include "main/Help.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/service/ServiceHost.h"
#ifdef KELO_HAVE_X11
#include "platform/x11/X11Desktop.h"
#endif
#ifdef KELO_HAVE_PULSE
#include "platform/pulse/PulseAudio.h"
#endif

#include <string>
#include <vector>

#if defined(KELO_SANITIZE)
// libx265 keeps a little memory from every encoder it opens and closes, which the start-up
// measurement does; the leak check before every exit would otherwise turn each exit status
// into a leak report's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265\n"; }
#endif

int main(int argc, char** argv) {
  using namespace kelo;
  ProductServices::apply();
  platform::VirtualDesktop::registerBackend();
#ifdef KELO_HAVE_X11
  platform::X11Desktop::registerBackend();
#endif
#ifdef KELO_HAVE_PULSE
  platform::PulseAudio::registerBackend();
#endif

  std::vector<std::string> arguments(argv, argv + argc);
  if (KeloApp::isAppLaunch(arguments)) KeloApp::run();

  ServiceHost::main(arguments, {
                                   .logName = "kelo-desk",
                                   .appName = std::nullopt,
                                   .allowsRemote = true,
                                   .watchInputElsewhere = true,
                                   .disclaimedEnvironmentKey = "KELO_DISCLAIMED",
                                   .link = std::nullopt,
                                   .help = Help::text,
                               });
}
