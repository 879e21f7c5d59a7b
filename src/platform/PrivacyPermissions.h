#pragma once

namespace kelo::platform {

// The two privacy permissions the service needs: reading the screen and posting input /
// reading other applications' elements.
class PrivacyPermissions {
 public:
  virtual ~PrivacyPermissions() = default;

  // Checks only; never prompts.
  virtual bool screenRecording() const = 0;
  virtual bool accessibility() const = 0;

  // Ask the desktop to offer the permission to the user; each answers the state afterwards.
  virtual bool requestScreenRecording() = 0;
  virtual bool requestAccessibility() = 0;
};

}  // namespace kelo::platform
