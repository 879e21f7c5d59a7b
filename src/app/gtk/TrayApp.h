#pragma once

namespace kelo::KeloApp {

// The tray app itself: start-up, the status item and the GLib main loop, on the main thread.
[[noreturn]] void runTray();

}  // namespace kelo::KeloApp
