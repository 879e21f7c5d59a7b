#pragma once

#include "platform/PrivacyPermissions.h"

#include <mutex>

namespace kelo::platform {

class VirtualPermissions final : public PrivacyPermissions {
 public:
  VirtualPermissions(bool screenRecording = true, bool accessibility = true);

  bool screenRecording() const override;
  bool accessibility() const override;
  // Grants the permission when the desktop is set to grant on request; answers the state.
  bool requestScreenRecording() override;
  bool requestAccessibility() override;

  void setScreenRecording(bool granted);
  void setAccessibility(bool granted);
  // Whether a request grants the permission, as a user who says yes to the prompt does.
  void setGrantOnRequest(bool grant);

  struct Requests {
    int screenRecording = 0;
    int accessibility = 0;
  };
  Requests requests() const;

 private:
  mutable std::mutex mutex_;
  bool screenRecording_;
  bool accessibility_;
  bool grantOnRequest_ = false;
  Requests requests_;
};

}  // namespace kelo::platform
