#pragma once

#include "platform/Accessibility.h"
#include "platform/x11/X11Windows.h"
#include "platform/x11/atspi/ATSPIBus.h"
#include "platform/x11/atspi/ATSPIReply.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

// Element trees of the applications on the accessibility bus. A handle's owner is the
// application's process id; its node numbers one (bus name, path) pair, 0 being the
// application itself. Each read is one or a few calls, each bounded by the read's deadline,
// so a stopped application costs one time-out and never holds up other readers.
//
// A window element takes its frame from its X window (same process and title, the window
// manager's frame included), so it pairs with the window list and stays readable while
// iconified; it is minimized when the toolkit or the window manager says so. An application's
// "AXMenuBar" is the menu bar in its active window.
class X11Accessibility final : public Accessibility {
 public:
  static constexpr size_t maxHandles = 65536;

  // `sessionAddress` as ATSPIBus takes it.
  explicit X11Accessibility(const X11Windows& windows, std::optional<std::string> sessionAddress = std::nullopt)
      : windows_(windows), bus_(std::move(sessionAddress)) {}

  Clock& clock() const override { return Clock::real(); }
  AXElement systemWide() const override { return AXElement{0, 0}; }
  AXElement application(int32_t pid) const override {
    return AXElement{static_cast<uint64_t>(static_cast<uint32_t>(pid)), 0};
  }
  AXResult<AXElement> elementAt(double x, double y, double deadline) override;
  AXResult<AXValue> attribute(const AXElement& element, const std::string& name, double deadline) override;
  AXResult<std::vector<AXValue>> attributes(const AXElement& element, const std::vector<std::string>& names,
                                            double deadline) override;
  AXResult<bool> isSettable(const AXElement& element, const std::string& name, double deadline) override;
  AXResult<std::vector<std::string>> actionNames(const AXElement& element, double deadline) override;
  int setAttribute(const AXElement& element, const std::string& name, const AXValue& value,
                   double deadline) override;
  AXResult<int32_t> pid(const AXElement& element) const override;
  bool menuBarsLeadWithSystemMenu() const override { return false; }
  std::string noWindowElementsReason() const override {
    return "the window is on another desktop or workspace, or its program is not on the accessibility bus";
  }

 private:
  class Reader;
  friend class Reader;

  // The object a handle stands for: the application's root for node 0.
  AXResult<atspi::ObjectRef> object(const AXElement& element, double deadline);
  AXElement handle(int32_t pid, const atspi::ObjectRef& object);
  // The connection of the process's application, asked of the registry when not known.
  AXResult<std::string> busOf(int32_t pid, double deadline);
  void forget(const std::string& bus);
  AXResult<atspi::Reply> call(const atspi::ObjectRef& object, const char* interface, const char* method,
                              GVariant* arguments, double deadline);
  AXResult<std::vector<AXElement>> children(int32_t pid, const atspi::ObjectRef& object, double deadline);

  const X11Windows& windows_;
  atspi::ATSPIBus bus_;
  std::mutex mutex_;
  // Handles given out, oldest first: an application's go with it, and past `maxHandles` the
  // oldest go, so a long-lived service does not keep every element it ever read.
  std::map<uint64_t, atspi::ObjectRef> objects_;        // node to object
  std::map<atspi::ObjectRef, uint64_t> nodes_;           // to node
  uint64_t lastNode_ = 0;
  std::map<std::string, int32_t> pids_;                  // bus name to process
  bool enabled_ = false;
};

}  // namespace kelo::platform
