// The tray app as a module that kelo-desk loads only when it starts as the app.
#include "app/gtk/TrayApp.h"

extern "C" __attribute__((visibility("default"))) void kelo_desk_run_tray_app() { kelo::KeloApp::runTray(); }
