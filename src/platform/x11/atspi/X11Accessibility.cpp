#include "platform/x11/atspi/X11Accessibility.h"

#include <gio/gio.h>

#include <algorithm>

namespace kelo::platform {

using atspi::ObjectRef;

namespace {

const char* const accessibleInterface = "org.a11y.atspi.Accessible";
const char* const componentInterface = "org.a11y.atspi.Component";
constexpr uint32_t screenCoordinates = 0;
// GetAccessibleAtPoint goes one level down per call; trees are not deeper than this.
constexpr int deepestLookup = 64;
// More actions than this on one element are not asked for by name.
constexpr size_t maxActions = 16;
// A window's menu bar sits a level or two below it (a box in the frame); no deeper than this,
// and no more elements than this are looked at to find it.
constexpr int menuBarDepth = 4;
constexpr size_t menuBarLookups = 64;
constexpr int activeState = 1;

// Errors that end a whole read: the application, its element or the bus is gone or silent.
bool ends(int error) {
  return error == AXError::cannotComplete || error == AXError::invalidElement || error == AXError::apiDisabled;
}

template <class T>
std::optional<T> valueOf(atspi::Parsed<T>&& parsed) {
  if (auto* value = std::get_if<T>(&parsed)) return std::move(*value);
  return std::nullopt;
}

}  // namespace

// One element's facts, each fetched the first time a read needs it. The first error that
// ends the read is kept; what the element cannot tell is just missing.
class X11Accessibility::Reader {
 public:
  Reader(X11Accessibility& ax, const AXElement& element, double deadline)
      : ax_(ax), element_(element), deadline_(deadline) {
    auto found = ax_.object(element, deadline);
    if (found.ok()) {
      object_ = std::move(found.value);
    } else {
      error_ = found.error;
    }
  }

  int error() const { return error_; }
  bool application() const { return element_.node == 0; }
  int32_t pid() const { return static_cast<int32_t>(element_.owner); }

  std::optional<AXValue> read(const std::string& name) {
    if (error_) return std::nullopt;
    if (application()) {
      if (name == "AXRole") return AXValue(std::string("AXApplication"));
      if (name == "AXTitle") return text("Name");
      if (name == "AXWindows" || name == "AXChildren") return childList();
      if (name == "AXMenuBar") return menuBar();
      return std::nullopt;
    }
    if (name == "AXRole" || name == "AXSubrole") {
      auto mapped = mappedRole();
      if (!mapped) return std::nullopt;
      if (name == "AXRole") return AXValue(mapped->role);
      if (mapped->subrole) return AXValue(*mapped->subrole);
      return std::nullopt;
    }
    if (name == "AXTitle") return text("Name");
    if (name == "AXDescription") return text("Description");
    if (name == "AXPlaceholderValue") return placeholder();
    if (name == "AXPosition" || name == "AXSize") {
      auto box = frame();
      if (!box) return std::nullopt;
      if (name == "AXPosition") return AXValue(AXGeometry{AXGeometry::point, box->x, box->y});
      return AXValue(AXGeometry{AXGeometry::size, box->width, box->height});
    }
    if (name == "AXEnabled") return flag(atspi::State::enabled);
    if (name == "AXFocused") return flag(atspi::State::focused);
    if (name == "AXSelected") {
      auto set = stateSet();
      if (!set || !set->has(atspi::State::selectable)) return std::nullopt;
      return AXValue(set->has(atspi::State::selected));
    }
    if (name == "AXMinimized") return minimized();
    if (name == "AXChildren") return childList();
    if (name == "AXParent") return parent();
    return std::nullopt;
  }

  std::optional<atspi::StateSet> stateSet() {
    if (!states_ && !error_ && !application()) {
      auto reply = call(accessibleInterface, "GetState", nullptr);
      if (reply) {
        if (auto set = valueOf(atspi::states(reply->get()))) states_ = *set;
      }
    }
    return states_;
  }

  std::optional<std::vector<AXElement>> children() {
    if (error_) return std::nullopt;
    auto read = ax_.children(pid(), object_, deadline_);
    if (!read.ok()) {
      if (ends(read.error)) error_ = read.error;
      return std::nullopt;
    }
    return read.value;
  }

  std::optional<std::vector<std::string>> actions() {
    if (error_ || application()) return std::vector<std::string>();
    auto reply = ax_.call(object_, "org.a11y.atspi.Action", "GetActions", nullptr, deadline_);
    if (!reply.ok()) {
      if (ends(reply.error)) {
        error_ = reply.error;
        return std::nullopt;
      }
      return std::vector<std::string>();  // no Action interface: nothing to do with it
    }
    auto shown = valueOf(atspi::actionNames(reply.value.get()));
    if (!shown) return std::vector<std::string>();
    // The list names actions in the user's language; the names to match come one by one.
    std::vector<std::string> names;
    for (size_t i = 0; i < shown->size() && i < maxActions; ++i) {
      auto name = ax_.call(object_, "org.a11y.atspi.Action", "GetName", g_variant_new("(i)", static_cast<gint32>(i)),
                           deadline_);
      if (!name.ok()) {
        if (ends(name.error)) {
          error_ = name.error;
          return std::nullopt;
        }
        continue;
      }
      if (auto text = valueOf(atspi::text(name.value.get()))) names.push_back(std::move(*text));
    }
    return atspi::desktopActions(names);
  }

  const ObjectRef& object() const { return object_; }

 private:
  std::optional<atspi::Reply> call(const char* interface, const char* method, GVariant* arguments) {
    if (error_) {
      if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
      return std::nullopt;
    }
    auto reply = ax_.call(object_, interface, method, arguments, deadline_);
    if (!reply.ok()) {
      if (ends(reply.error)) error_ = reply.error;
      return std::nullopt;
    }
    return std::move(reply.value);
  }

  std::optional<uint32_t> role() {
    if (!role_ && !error_) {
      auto reply = call(accessibleInterface, "GetRole", nullptr);
      if (reply) {
        if (auto number = valueOf(atspi::number(reply->get()))) role_ = *number;
      }
    }
    return role_;
  }

  std::optional<atspi::MappedRole> mappedRole() {
    auto number = role();
    if (!number) return std::nullopt;
    atspi::StateSet set;
    if (atspi::isTextRole(*number)) set = stateSet().value_or(atspi::StateSet{});
    bool inMenuBar = false;
    if (atspi::isMenuRole(*number)) {
      if (auto above = parentObject()) {
        auto parentRole = roleOf(*above);
        inMenuBar = parentRole && atspi::isMenuBarRole(*parentRole);
      }
    }
    return atspi::mapRole(*number, set, inMenuBar);
  }

  std::optional<uint32_t> roleOf(const ObjectRef& object) {
    if (error_) return std::nullopt;
    auto reply = ax_.call(object, accessibleInterface, "GetRole", nullptr, deadline_);
    if (!reply.ok()) {
      if (ends(reply.error) && reply.error != AXError::invalidElement) error_ = reply.error;
      return std::nullopt;
    }
    return valueOf(atspi::number(reply.value.get()));
  }

  // The menu bar of the application's active window (else of its first window that has one):
  // the bar a desktop shows for the application in front. Found breadth first, a few levels down.
  std::optional<AXValue> menuBar() {
    auto windows = children();
    if (!windows || windows->empty()) return std::nullopt;
    std::vector<AXElement> order;
    for (const auto& window : *windows) {
      Reader reader(ax_, window, deadline_);
      auto set = reader.stateSet();
      if (reader.error()) continue;
      if (set && set->has(activeState)) order.insert(order.begin(), window);
      else order.push_back(window);
    }
    size_t looked = 0;
    for (const auto& window : order) {
      std::vector<AXElement> level{window};
      for (int depth = 0; depth < menuBarDepth && !level.empty(); ++depth) {
        std::vector<AXElement> below;
        for (const auto& element : level) {
          if (++looked > menuBarLookups || error_) return std::nullopt;
          Reader reader(ax_, element, deadline_);
          auto number = reader.role();
          if (number && atspi::isMenuBarRole(*number)) return AXValue(element);
          if (auto list = reader.children()) below.insert(below.end(), list->begin(), list->end());
          if (ends(reader.error())) {
            error_ = reader.error();
            return std::nullopt;
          }
        }
        level = std::move(below);
      }
    }
    return std::nullopt;
  }

  std::optional<AXValue> text(const std::string& property) {
    if (!properties_ && !error_) {
      auto reply = call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", accessibleInterface));
      if (reply) {
        if (auto all = valueOf(atspi::stringProperties(reply->get()))) properties_ = *all;
      }
      if (!properties_) properties_.emplace();
    }
    if (!properties_) return std::nullopt;
    auto found = properties_->find(property);
    if (found == properties_->end() || found->second.empty()) return std::nullopt;
    return AXValue(found->second);
  }

  std::optional<AXValue> placeholder() {
    auto number = role();
    if (!number || !atspi::isTextRole(*number)) return std::nullopt;
    auto reply = call(accessibleInterface, "GetAttributes", nullptr);
    if (!reply) return std::nullopt;
    auto pairs = valueOf(atspi::attributes(reply->get()));
    if (!pairs) return std::nullopt;
    auto found = pairs->find("placeholder-text");
    if (found == pairs->end() || found->second.empty()) return std::nullopt;
    return AXValue(found->second);
  }

  std::optional<AXValue> flag(int state) {
    auto set = stateSet();
    if (!set) return std::nullopt;
    return AXValue(set->has(state));
  }

  // The X window a window element stands for: the process's window of the same title.
  const X11Windows::Titled* xWindow() {
    auto number = role();
    if (!number || !atspi::isWindowRole(*number)) return nullptr;
    if (!xWindows_) {
      xWindows_ = ax_.windows_.titled(pid());
      auto title = text("Name");
      const std::string wanted = title ? std::get<std::string>(*title) : "";
      for (size_t i = 0; i < xWindows_->size(); ++i) {
        if ((*xWindows_)[i].title == wanted) {
          paired_ = i;
          break;
        }
      }
    }
    return paired_ ? &(*xWindows_)[*paired_] : nullptr;
  }

  std::optional<Rect> frame() {
    if (error_) return std::nullopt;
    if (const auto* window = xWindow()) return window->entry.bounds;
    if (!extents_) {
      auto reply = call(componentInterface, "GetExtents", g_variant_new("(u)", screenCoordinates));
      extents_.emplace();
      if (reply) {
        if (auto box = valueOf(atspi::extents(reply->get()))) *extents_ = *box;
      }
    }
    return *extents_;
  }

  std::optional<AXValue> minimized() {
    auto number = role();
    if (!number || !atspi::isWindowRole(*number)) return std::nullopt;
    auto set = stateSet();
    bool iconified = set && set->has(atspi::State::iconified);
    if (const auto* window = xWindow()) iconified = iconified || window->entry.minimized;
    return AXValue(iconified);
  }

  std::optional<AXValue> childList() {
    auto list = children();
    if (!list) return std::nullopt;
    return AXValue(std::move(*list));
  }

  std::optional<ObjectRef> parentObject() {
    if (!parent_) {
      auto reply = call("org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", accessibleInterface, "Parent"));
      parent_.emplace();
      if (reply) {
        if (auto above = valueOf(atspi::referenceProperty(reply->get())); above && *above) *parent_ = **above;
      }
    }
    return *parent_;
  }

  std::optional<AXValue> parent() {
    auto above = parentObject();
    if (!above) return std::nullopt;
    if (above->bus == object_.bus && above->path == atspi::rootPath) return AXValue(ax_.application(pid()));
    return AXValue(ax_.handle(pid(), *above));
  }

  X11Accessibility& ax_;
  AXElement element_;
  double deadline_;
  ObjectRef object_;
  int error_ = AXError::success;
  std::optional<uint32_t> role_;
  std::optional<atspi::StateSet> states_;
  std::optional<std::map<std::string, std::string>> properties_;
  std::optional<std::optional<Rect>> extents_;
  std::optional<std::optional<ObjectRef>> parent_;
  std::optional<std::vector<X11Windows::Titled>> xWindows_;
  std::optional<size_t> paired_;
};

AXResult<atspi::Reply> X11Accessibility::call(const ObjectRef& object, const char* interface, const char* method,
                                              GVariant* arguments, double deadline) {
  auto reply = bus_.call(object.bus, object.path, interface, method, arguments, deadline - clock().now());
  // A connection that no longer exists is an application that went away.
  if (reply.error == AXError::invalidElement && object.path == atspi::rootPath) forget(object.bus);
  return reply;
}

void X11Accessibility::forget(const std::string& bus) {
  std::lock_guard lock(mutex_);
  pids_.erase(bus);
  for (auto at = nodes_.lower_bound(ObjectRef{bus, ""}); at != nodes_.end() && at->first.bus == bus;) {
    objects_.erase(at->second);
    at = nodes_.erase(at);
  }
}

AXElement X11Accessibility::handle(int32_t pid, const ObjectRef& object) {
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(object);
  uint64_t node = 0;
  if (found != nodes_.end()) {
    node = found->second;
  } else {
    node = ++lastNode_;
    objects_.emplace(node, object);
    nodes_.emplace(object, node);
    if (objects_.size() > maxHandles) {
      nodes_.erase(objects_.begin()->second);
      objects_.erase(objects_.begin());
    }
  }
  return AXElement{static_cast<uint64_t>(static_cast<uint32_t>(pid)), node};
}

AXResult<std::string> X11Accessibility::busOf(int32_t pid, double deadline) {
  if (pid <= 0) return {AXError::illegalArgument, {}};
  auto known = [&]() -> std::optional<std::string> {
    std::lock_guard lock(mutex_);
    for (const auto& [bus, owner] : pids_) {
      if (owner == pid) return bus;
    }
    return std::nullopt;
  };
  if (auto bus = known()) return {AXError::success, *bus};
  const ObjectRef registry{"org.a11y.atspi.Registry", atspi::rootPath};
  auto listed = bus_.call(registry.bus, registry.path, accessibleInterface, "GetChildren", nullptr,
                          deadline - clock().now());
  if (!listed.ok()) return {listed.error, {}};
  auto applications = valueOf(atspi::children(listed.value.get()));
  if (!applications) return {AXError::failure, {}};
  for (const auto& application : *applications) {
    {
      std::lock_guard lock(mutex_);
      if (pids_.count(application.bus)) continue;
    }
    auto reply = bus_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", application.bus.c_str()),
                           deadline - clock().now());
    if (!reply.ok()) {
      if (reply.error == AXError::cannotComplete || reply.error == AXError::apiDisabled) return {reply.error, {}};
      continue;
    }
    if (auto owner = valueOf(atspi::number(reply.value.get()))) {
      std::lock_guard lock(mutex_);
      pids_[application.bus] = static_cast<int32_t>(*owner);
    }
  }
  if (auto bus = known()) return {AXError::success, *bus};
  // Not on the bus: a program without a toolkit that speaks to it, or one not started yet.
  return {AXError::cannotComplete, {}};
}

AXResult<ObjectRef> X11Accessibility::object(const AXElement& element, double deadline) {
  if (element.owner == 0) return {AXError::illegalArgument, {}};
  if (element.node == 0) {
    auto bus = busOf(static_cast<int32_t>(element.owner), deadline);
    if (!bus.ok()) return {bus.error, {}};
    return {AXError::success, ObjectRef{bus.value, atspi::rootPath}};
  }
  std::lock_guard lock(mutex_);
  auto found = objects_.find(element.node);
  if (found == objects_.end()) return {AXError::invalidElement, {}};
  return {AXError::success, found->second};
}

AXResult<std::vector<AXElement>> X11Accessibility::children(int32_t pid, const ObjectRef& object, double deadline) {
  auto reply = call(object, accessibleInterface, "GetChildren", nullptr, deadline);
  if (!reply.ok()) return {reply.error, {}};
  auto list = valueOf(atspi::children(reply.value.get()));
  if (!list) return {AXError::failure, {}};
  std::vector<AXElement> out;
  for (const auto& child : *list) out.push_back(handle(pid, child));
  return {AXError::success, std::move(out)};
}

AXResult<AXValue> X11Accessibility::attribute(const AXElement& element, const std::string& name, double deadline) {
  if (element == systemWide()) {
    if (name == "AXRole") return {AXError::success, AXValue(std::string("AXSystemWide"))};
    if (name == "AXFocusedApplication") {
      if (auto owner = windows_.frontmostWindowOwner(); owner && *owner > 0) {
        return {AXError::success, AXValue(application(*owner))};
      }
    }
    return {AXError::noValue, {}};
  }
  // Status items live in the panel's tray, not in a bar of each application: nothing to ask.
  if (element.node == 0 && name == "AXExtrasMenuBar") return {AXError::noValue, {}};
  Reader reader(*this, element, deadline);
  auto value = reader.read(name);
  if (reader.error()) return {reader.error(), {}};
  if (!value) return {AXError::noValue, {}};
  return {AXError::success, std::move(*value)};
}

AXResult<std::vector<AXValue>> X11Accessibility::attributes(const AXElement& element,
                                                            const std::vector<std::string>& names, double deadline) {
  if (element == systemWide()) {
    std::vector<AXValue> out;
    for (const auto& name : names) {
      auto read = attribute(element, name, deadline);
      out.push_back(read.ok() ? std::move(read.value) : AXValue(AXMissing{}));
    }
    return {AXError::success, std::move(out)};
  }
  Reader reader(*this, element, deadline);
  std::vector<AXValue> out;
  for (const auto& name : names) {
    auto value = reader.read(name);
    if (reader.error()) return {reader.error(), {}};
    out.push_back(value ? std::move(*value) : AXValue(AXMissing{}));
  }
  return {AXError::success, std::move(out)};
}


AXResult<bool> X11Accessibility::isSettable(const AXElement& element, const std::string& name, double deadline) {
  if (element == systemWide()) return {AXError::success, false};
  Reader reader(*this, element, deadline);
  if (reader.error()) return {reader.error(), false};
  if (reader.application() || name != "AXSelected") return {AXError::success, false};
  auto set = reader.stateSet();
  if (reader.error()) return {reader.error(), false};
  return {AXError::success, set && set->has(atspi::State::selectable)};
}

AXResult<std::vector<std::string>> X11Accessibility::actionNames(const AXElement& element, double deadline) {
  if (element == systemWide()) return {AXError::success, {}};
  Reader reader(*this, element, deadline);
  auto names = reader.actions();
  if (reader.error()) return {reader.error(), {}};
  return {AXError::success, names.value_or(std::vector<std::string>())};
}

int X11Accessibility::setAttribute(const AXElement& element, const std::string& name, const AXValue&,
                                   double deadline) {
  if (element.owner == 0 || element.node != 0 || name != "AXManualAccessibility") {
    return AXError::attributeUnsupported;
  }
  // One switch for every toolkit of the session: asked once.
  {
    std::lock_guard lock(mutex_);
    if (enabled_) return AXError::success;
  }
  int error = bus_.enable(deadline - clock().now());
  if (error == AXError::success) {
    std::lock_guard lock(mutex_);
    enabled_ = true;
  }
  return error;
}

AXResult<AXElement> X11Accessibility::elementAt(double x, double y, double deadline) {
  const int cursorLevel = WindowLevels().cursor;
  int32_t owner = 0;
  for (const auto& entry : windows_.onScreen()) {
    if (!(entry.alpha > 0) || entry.layer >= cursorLevel || !entry.bounds.contains(x, y)) continue;
    owner = entry.pid;
    break;
  }
  if (owner <= 0) return {AXError::noValue, {}};
  auto root = object(application(owner), deadline);
  if (!root.ok()) return {root.error, {}};
  auto windows = children(owner, root.value, deadline);
  if (!windows.ok()) return {windows.error, {}};
  std::optional<ObjectRef> found;
  for (const auto& window : windows.value) {
    auto target = object(window, deadline);
    if (!target.ok()) continue;
    auto reply = call(target.value, componentInterface, "GetExtents", g_variant_new("(u)", screenCoordinates), deadline);
    if (!reply.ok()) {
      if (ends(reply.error) && reply.error != AXError::invalidElement) return {reply.error, {}};
      continue;
    }
    auto box = valueOf(atspi::extents(reply.value.get()));
    if (box && *box && (*box)->contains(x, y)) {
      found = target.value;
      break;
    }
  }
  if (!found) return {AXError::noValue, {}};
  for (int depth = 0; depth < deepestLookup; ++depth) {
    auto reply = call(*found, componentInterface, "GetAccessibleAtPoint",
                      g_variant_new("(iiu)", static_cast<gint32>(x), static_cast<gint32>(y), screenCoordinates),
                      deadline);
    if (!reply.ok()) {
      if (reply.error == AXError::cannotComplete || reply.error == AXError::apiDisabled) return {reply.error, {}};
      break;
    }
    auto below = valueOf(atspi::reference(reply.value.get()));
    if (!below || !*below || **below == *found) break;
    found = **below;
  }
  return {AXError::success, handle(owner, *found)};
}

AXResult<int32_t> X11Accessibility::pid(const AXElement& element) const {
  if (element.owner == 0) return {AXError::illegalArgument, 0};
  return {AXError::success, static_cast<int32_t>(static_cast<uint32_t>(element.owner))};
}

}  // namespace kelo::platform
