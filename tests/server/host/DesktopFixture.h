#pragma once

#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelo {

// A fresh virtual desktop as the platform of each test.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Platform::setCurrent(desktop); }
  void TearDown() override { platform::Platform::setCurrent(nullptr); }

  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
};

}  // namespace kelo
