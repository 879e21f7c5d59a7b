#pragma once

#include "platform/Accessibility.h"
#include "platform/virtual/session/VirtualPermissions.h"
#include "platform/virtual/screen/VirtualWindows.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kelo::platform {

// The accessibility interface of the virtual desktop, over the trees its applications and
// windows carry. An application's delay is spent on the clock: a manual clock is moved on,
// the real one waited on, never past the call's deadline.
//
// The element at a point is searched in the focused application's menu-bar items, then in
// every extras bar (application order), then in that menu bar itself, then in the front-most
// window holding the point, where the
// deepest element whose frame holds it wins. A window without a tree is one bare element.
class VirtualAccessibility final : public Accessibility {
 public:
  VirtualAccessibility(const VirtualWindows& windows, const VirtualPermissions& permissions)
      : windows_(windows), permissions_(permissions) {}

  // Tests put their manual clock here; the default is the real one.
  void setClock(Clock& clock);
  Clock& clock() const override;

  AXElement systemWide() const override { return AXElement{0, 0}; }
  AXElement application(int32_t pid) const override;
  AXResult<AXElement> elementAt(double x, double y, double deadline) override;
  AXResult<AXValue> attribute(const AXElement& element, const std::string& name, double deadline) override;
  AXResult<std::vector<AXValue>> attributes(const AXElement& element, const std::vector<std::string>& names,
                                            double deadline) override;
  AXResult<bool> isSettable(const AXElement& element, const std::string& name, double deadline) override;
  AXResult<std::vector<std::string>> actionNames(const AXElement& element, double deadline) override;
  int setAttribute(const AXElement& element, const std::string& name, const AXValue& value,
                   double deadline) override;
  AXResult<int32_t> pid(const AXElement& element) const override;

  // The attributes set through setAttribute, in order, as (pid, name).
  std::vector<std::pair<int32_t, std::string>> attributesSet() const;

 private:
  struct Node {
    int32_t pid = 0;
    int64_t parent = -1;  // index; -1: the application element
    std::vector<size_t> children;
    VirtualAXNode data;
    bool bareWindow = false;
  };
  struct Tree {
    uint64_t generation = ~0ull;
    std::vector<VirtualApp> apps;
    std::vector<VirtualWindow> windows;
    std::vector<Node> nodes;
    std::vector<std::pair<int32_t, size_t>> menuBars, extrasBars, windowRoots;  // (pid, node)
    std::optional<int32_t> focused;
  };

  // The tree as the desktop shows it now (rebuilt after a change).
  std::shared_ptr<const Tree> tree() const;
  size_t add(Tree& tree, int32_t pid, int64_t parent, const VirtualAXNode& node) const;
  // Spends the time an application takes; the error the call fails with, or success.
  int call(const Tree& tree, int32_t pid, double deadline);
  std::optional<AXValue> read(const Tree& tree, const AXElement& element, const std::string& name) const;
  std::optional<size_t> deepest(const Tree& tree, size_t node, double x, double y) const;

  const VirtualWindows& windows_;
  const VirtualPermissions& permissions_;
  mutable std::mutex mutex_;
  Clock* clock_ = nullptr;
  mutable std::shared_ptr<const Tree> tree_;
  std::vector<std::pair<int32_t, std::string>> set_;
};

}  // namespace kelo::platform
