#pragma once

#include "platform/DisplayList.h"
#include "platform/virtual/VirtualAudio.h"
#include "platform/virtual/screen/VirtualCapture.h"
#include "platform/Pasteboard.h"
#include "platform/virtual/screen/VirtualWindows.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// What the virtual desktop looks like at start. A JSON scene file (named by KELO_VIRTUAL_SCENE)
// describes it, for example:
//   {"loggedIn": true, "consoleLocked": false,
//    "permissions": {"screenRecording": true, "accessibility": false},
//    "displays": [{"id": 1, "width": 1512, "height": 982, "scale": 2, "main": true,
//                  "kind": "builtin", "name": "Built-in Display", "asleep": false}],
//    "apps": [{"pid": 501, "bundleId": "com.example.mail", "name": "Mail", "englishName": "Mail",
//              "activationPolicy": "regular", "axDelay": 0, "axError": -25204,
//              "menuBar": {"x": 0, "y": 0, "width": 1920, "height": 24,
//                          "children": [{"title": "Apple", "x": 8, "y": 0, "width": 30, "height": 24}]},
//              "extrasBar": {"children": [{"x": 1700, "y": 0, "width": 24, "height": 24}]}}],
//    "windows": [{"id": 7, "pid": 501, "x": 100, "y": 80, "width": 800, "height": 600,
//                 "layer": 0, "alpha": 1, "color": "#3366cc",
//                 "ax": {"title": "Inbox", "x": 100, "y": 80, "width": 800, "height": 600,
//                        "children": [{"role": "AXButton", "title": "Send", "x": 110, "y": 90,
//                                      "width": 60, "height": 20, "enabled": true, "focused": false,
//                                      "selectable": false, "actions": ["AXPress"],
//                                      "description": null, "placeholder": null}],
//                        "minimized": false}}],
//    "focusedPid": 501, "nativeFilter": true,
//    "focusedElement": {"role": "AXTextField", "subrole": null, "enabled": true,
//                       "valueSettable": true, "selectedRange": true},
//    "consolePassword": "secret", "onConsole": true, "inputRecording": "/tmp/input.jsonl",
//    "pasteboard": [{"public.utf8-plain-text": "hello"}, {"public.file-url": "file:///etc/hostname"}],
//    "motion": {"width": 400, "height": 300, "dx": 24, "dy": 9, "color": "#30a050"}}
// "consolePassword" is what the lock screen takes (no password: nothing unlocks it);
// "audio" is the sound (VirtualAudio.h). "inputRecording" names a file that gets one JSON line per synthesized input event.
// "pasteboard" lists the clipboard's items, each mapping type names to their content: text,
// base64 for "public.png", null for a type that only marks the item (VirtualPasteboard.h).
// "motion" makes the pictures move, for whatever needs moving pictures to encode: a block of
// that size (display points) painted over every display, over the windows, "dx" and "dy"
// points further with each picture a capture stream takes, bouncing at the edges, its shade
// changing too, so that every streamed picture is complete and differs from the one before
// (VirtualCapture.h). A still shows the block where a stream's first picture has it. Each
// member is optional: {} takes the values shown. Without "motion" a still desktop streams
// idle samples.
// Windows are listed front-most first, in global points (displays sit side by side).
// An application's "activationPolicy" is "regular" (default), "accessory" or "prohibited";
// "axDelay" (seconds) is what each accessibility call to it takes, "axError" the code each one
// fails with. Its "menuBar" (role "AXMenuBar", items "AXMenuBarItem"; the first item is the
// system menu) and "extrasBar" (status items: subrole "AXMenuExtra") are element trees, as is
// a window's "ax" (role "AXWindow" unless given). An element has a frame when it has "width"
// and "height". A window with "onScreen": false (default true) is minimized, hidden or on
// another desktop: out of the on-screen list, still in the list of all windows. A window's "layer" is a number or a level's name: "desktopIcon", "normal",
// "mainMenu", "status", "cursor".
// Every member is optional; a missing one keeps its default. "consoleLocked" may be null (the
// lock state cannot be told).
struct VirtualScene {
  bool loggedIn = true;
  bool screenRecording = true;
  bool accessibility = true;
  std::optional<bool> consoleLocked = false;
  std::vector<DisplayInfo> displays = {defaultDisplay()};
  std::vector<VirtualApp> apps;
  std::vector<VirtualWindow> windows;
  std::optional<int32_t> focusedPid;
  bool nativeFilter = true;
  std::optional<FocusedElement> focusedElement;
  std::optional<std::u16string> consolePassword;
  bool onConsole = true;
  std::string inputRecording;
  VirtualAudioScene audio;
  std::optional<std::vector<PasteboardItem>> pasteboard;
  std::optional<VirtualMotion> motion;

  // One 1920x1080 built-in main display at scale 1, id 1.
  static DisplayInfo defaultDisplay();

  // Throws PlatformError naming `origin` and what is wrong.
  static VirtualScene parse(std::string_view text, std::string_view origin = "scene");
  static VirtualScene load(const std::string& path);
  // The scene of KELO_VIRTUAL_SCENE, or the default scene when it is unset or empty.
  static VirtualScene fromEnvironment();
};

}  // namespace kelo::platform
