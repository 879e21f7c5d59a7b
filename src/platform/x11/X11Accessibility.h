#pragma once

#include "platform/Accessibility.h"

namespace kelo::platform {

// The X11 desktop has no accessibility reading yet: every call fails "API disabled", so the
// callers answer as they do on a desktop whose accessibility interface is switched off.
class X11Accessibility final : public Accessibility {
 public:
  Clock& clock() const override { return Clock::real(); }
  AXElement systemWide() const override { return AXElement{0, 0}; }
  AXElement application(int32_t pid) const override {
    return AXElement{static_cast<uint64_t>(static_cast<uint32_t>(pid)), 0};
  }
  AXResult<AXElement> elementAt(double, double, double) override { return {AXError::apiDisabled, {}}; }
  AXResult<AXValue> attribute(const AXElement&, const std::string&, double) override {
    return {AXError::apiDisabled, {}};
  }
  AXResult<std::vector<AXValue>> attributes(const AXElement&, const std::vector<std::string>&, double) override {
    return {AXError::apiDisabled, {}};
  }
  AXResult<std::vector<AXValue>> attributeValues(const AXElement&, const std::string&, size_t, size_t,
                                                 double) override {
    return {AXError::apiDisabled, {}};
  }
  AXResult<bool> isSettable(const AXElement&, const std::string&, double) override {
    return {AXError::apiDisabled, false};
  }
  AXResult<std::vector<std::string>> actionNames(const AXElement&, double) override {
    return {AXError::apiDisabled, {}};
  }
  int setAttribute(const AXElement&, const std::string&, const AXValue&, double) override {
    return AXError::apiDisabled;
  }
  AXResult<int32_t> pid(const AXElement&) const override { return {AXError::apiDisabled, 0}; }
};

}  // namespace kelo::platform
