#pragma once

namespace kelo {

// The two privacy permissions the service needs, through the platform.
namespace ScreenPermissions {

// Checks only; no prompt.
bool screenRecording();
bool accessibility();

// Make the desktop ask the user; each answers the state afterwards.
bool requestScreenRecording();
bool requestAccessibility();
// Both, results ignored.
void requestAll();

// Where the tray app sends the user to grant them.
inline constexpr const char* screenRecordingSettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr const char* accessibilitySettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

}  // namespace ScreenPermissions

}  // namespace kelo
