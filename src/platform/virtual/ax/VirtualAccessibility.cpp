#include "platform/virtual/ax/VirtualAccessibility.h"

#include <algorithm>

namespace kelo::platform {

namespace {

// Windows at or above this level (the cursor's) never take a point.
const int cursorLevel = WindowLevels().cursor;

bool holds(const std::optional<Rect>& frame, double x, double y) { return frame && frame->contains(x, y); }

}  // namespace

void VirtualAccessibility::setClock(Clock& clock) {
  std::lock_guard lock(mutex_);
  clock_ = &clock;
}

Clock& VirtualAccessibility::clock() const {
  std::lock_guard lock(mutex_);
  return clock_ ? *clock_ : Clock::real();
}

AXElement VirtualAccessibility::application(int32_t pid) const {
  return AXElement{static_cast<uint64_t>(static_cast<uint32_t>(pid)), 0};
}

size_t VirtualAccessibility::add(Tree& tree, int32_t pid, int64_t parent, const VirtualAXNode& node) const {
  size_t index = tree.nodes.size();
  tree.nodes.push_back(Node{pid, parent, {}, node, false});
  tree.nodes[index].data.children.clear();
  for (const auto& child : node.children) {
    size_t childIndex = add(tree, pid, static_cast<int64_t>(index), child);
    tree.nodes[index].children.push_back(childIndex);
  }
  return index;
}

std::shared_ptr<const VirtualAccessibility::Tree> VirtualAccessibility::tree() const {
  uint64_t generation = windows_.generation();
  {
    std::lock_guard lock(mutex_);
    if (tree_ && tree_->generation == generation && tree_->focused == windows_.focusedPid()) return tree_;
  }
  auto tree = std::make_shared<Tree>();
  tree->generation = generation;
  tree->apps = windows_.apps();
  tree->windows = windows_.windows();
  tree->focused = windows_.focusedPid();
  for (const auto& app : tree->apps) {
    if (app.menuBar) tree->menuBars.emplace_back(app.pid, add(*tree, app.pid, -1, *app.menuBar));
    if (app.extrasBar) tree->extrasBars.emplace_back(app.pid, add(*tree, app.pid, -1, *app.extrasBar));
  }
  for (const auto& window : tree->windows) {
    VirtualAXNode bare;
    bare.role = "AXWindow";
    bare.frame = window.entry.bounds;
    size_t root = add(*tree, window.entry.pid, -1, window.ax ? *window.ax : bare);
    tree->nodes[root].bareWindow = !window.ax;
    tree->windowRoots.emplace_back(window.entry.pid, root);
  }
  std::lock_guard lock(mutex_);
  tree_ = tree;
  return tree_;
}

int VirtualAccessibility::call(const Tree& tree, int32_t pid, double deadline) {
  if (!permissions_.accessibility()) return AXError::apiDisabled;
  auto app = std::find_if(tree.apps.begin(), tree.apps.end(), [&](const VirtualApp& a) { return a.pid == pid; });
  if (app == tree.apps.end()) return pid == 0 ? AXError::success : AXError::invalidElement;
  Clock& time = clock();
  double now = time.now();
  bool late = now + app->axDelay > deadline;
  double spend = late ? std::max(0.0, deadline - now) : app->axDelay;
  if (spend > 0) {
    if (time.isManual()) {
      static_cast<ManualClock&>(time).advance(spend);
    } else {
      time.sleepFor(spend);
    }
  }
  if (late) return AXError::cannotComplete;
  return app->axError.value_or(AXError::success);
}

std::optional<size_t> VirtualAccessibility::deepest(const Tree& tree, size_t node, double x, double y) const {
  for (size_t child : tree.nodes[node].children) {
    if (holds(tree.nodes[child].data.frame, x, y)) {
      auto below = deepest(tree, child, x, y);
      return below ? below : child;
    }
  }
  return std::nullopt;
}

AXResult<AXElement> VirtualAccessibility::elementAt(double x, double y, double deadline) {
  if (!permissions_.accessibility()) return {AXError::apiDisabled, {}};
  auto t = tree();
  std::optional<size_t> found;
  auto search = [&](size_t root) -> std::optional<size_t> {
    if (auto below = deepest(*t, root, x, y)) return below;
    if (holds(t->nodes[root].data.frame, x, y)) return root;
    return std::nullopt;
  };
  // Status items sit in front of the focused menu bar's empty stretch, not of its items.
  std::optional<size_t> bar;
  for (const auto& [pid, root] : t->menuBars) {
    if (!bar && t->focused && pid == *t->focused) bar = root;
  }
  if (bar) found = deepest(*t, *bar, x, y);
  for (const auto& [pid, root] : t->extrasBars) {
    if (!found) found = search(root);
  }
  if (!found && bar && holds(t->nodes[*bar].data.frame, x, y)) found = *bar;
  for (size_t i = 0; !found && i < t->windows.size(); ++i) {
    const auto& entry = t->windows[i].entry;
    if (!(entry.alpha > 0) || entry.layer >= cursorLevel || !entry.bounds.contains(x, y)) continue;
    size_t root = t->windowRoots[i].second;
    auto below = deepest(*t, root, x, y);
    found = below ? *below : root;
  }
  if (!found) return {AXError::noValue, {}};
  int32_t owner = t->nodes[*found].pid;
  if (int error = call(*t, owner, deadline)) return {error, {}};
  return {AXError::success, AXElement{static_cast<uint64_t>(static_cast<uint32_t>(owner)), *found + 1}};
}

std::optional<AXValue> VirtualAccessibility::read(const Tree& tree, const AXElement& element,
                                                  const std::string& name) const {
  const auto pid = static_cast<int32_t>(element.owner);
  if (element.owner == 0 && element.node == 0) {  // the system-wide element
    if (name == "AXRole") return AXValue(std::string("AXSystemWide"));
    if (name == "AXFocusedApplication" && tree.focused) return AXValue(application(*tree.focused));
    return std::nullopt;
  }
  auto byPid = [&](const std::vector<std::pair<int32_t, size_t>>& list) -> std::optional<AXValue> {
    for (const auto& [owner, node] : list) {
      if (owner == pid) return AXValue(AXElement{element.owner, node + 1});
    }
    return std::nullopt;
  };
  if (element.node == 0) {  // an application
    auto app = std::find_if(tree.apps.begin(), tree.apps.end(), [&](const VirtualApp& a) { return a.pid == pid; });
    if (name == "AXRole") return AXValue(std::string("AXApplication"));
    if (name == "AXTitle" && app != tree.apps.end() && app->name) return AXValue(*app->name);
    if (name == "AXMenuBar") return byPid(tree.menuBars);
    if (name == "AXExtrasMenuBar") return byPid(tree.extrasBars);
    if (name == "AXWindows" || name == "AXChildren") {
      std::vector<AXElement> out;
      for (const auto& [owner, node] : tree.windowRoots) {
        if (owner == pid) out.push_back(AXElement{element.owner, node + 1});
      }
      if (name == "AXChildren") {
        if (auto bar = byPid(tree.menuBars)) out.push_back(std::get<AXElement>(*bar));
      }
      return AXValue(std::move(out));
    }
    return std::nullopt;
  }
  const Node& node = tree.nodes[element.node - 1];
  const VirtualAXNode& data = node.data;
  if (name == "AXRole") return data.role ? std::optional<AXValue>(*data.role) : std::nullopt;
  if (name == "AXSubrole") return data.subrole ? std::optional<AXValue>(*data.subrole) : std::nullopt;
  if (name == "AXTitle") return data.title ? std::optional<AXValue>(*data.title) : std::nullopt;
  if (name == "AXDescription") return data.description ? std::optional<AXValue>(*data.description) : std::nullopt;
  if (name == "AXPlaceholderValue") return data.placeholder ? std::optional<AXValue>(*data.placeholder) : std::nullopt;
  if (name == "AXPosition" && data.frame) return AXValue(AXGeometry{AXGeometry::point, data.frame->x, data.frame->y});
  if (name == "AXSize" && data.frame) {
    return AXValue(AXGeometry{AXGeometry::size, data.frame->width, data.frame->height});
  }
  if (name == "AXEnabled" && data.enabled) return AXValue(*data.enabled);
  if (name == "AXFocused" && data.focused) return AXValue(*data.focused);
  if (name == "AXMinimized" && data.minimized) return AXValue(*data.minimized);
  if (name == "AXSelected" && data.selectable) return AXValue(false);
  if (name == "AXParent") {
    return AXValue(node.parent < 0 ? AXElement{element.owner, 0}
                                   : AXElement{element.owner, static_cast<uint64_t>(node.parent) + 1});
  }
  if (name == "AXChildren") {
    std::vector<AXElement> out;
    for (size_t child : node.children) out.push_back(AXElement{element.owner, child + 1});
    return AXValue(std::move(out));
  }
  return std::nullopt;
}

AXResult<AXValue> VirtualAccessibility::attribute(const AXElement& element, const std::string& name,
                                                  double deadline) {
  auto t = tree();
  if (element.node > t->nodes.size()) return {AXError::invalidElement, {}};
  if (int error = call(*t, static_cast<int32_t>(element.owner), deadline)) return {error, {}};
  auto value = read(*t, element, name);
  if (!value) return {AXError::noValue, {}};
  return {AXError::success, std::move(*value)};
}

AXResult<std::vector<AXValue>> VirtualAccessibility::attributes(const AXElement& element,
                                                                const std::vector<std::string>& names,
                                                                double deadline) {
  auto t = tree();
  if (element.node > t->nodes.size()) return {AXError::invalidElement, {}};
  if (int error = call(*t, static_cast<int32_t>(element.owner), deadline)) return {error, {}};
  std::vector<AXValue> out;
  for (const auto& name : names) out.push_back(read(*t, element, name).value_or(AXValue(AXMissing{})));
  return {AXError::success, std::move(out)};
}


AXResult<bool> VirtualAccessibility::isSettable(const AXElement& element, const std::string& name,
                                                double deadline) {
  auto t = tree();
  if (element.node > t->nodes.size()) return {AXError::invalidElement, false};
  if (int error = call(*t, static_cast<int32_t>(element.owner), deadline)) return {error, false};
  bool settable = element.node > 0 && name == "AXSelected" && t->nodes[element.node - 1].data.selectable;
  return {AXError::success, settable};
}

AXResult<std::vector<std::string>> VirtualAccessibility::actionNames(const AXElement& element, double deadline) {
  auto t = tree();
  if (element.node > t->nodes.size()) return {AXError::invalidElement, {}};
  if (int error = call(*t, static_cast<int32_t>(element.owner), deadline)) return {error, {}};
  if (element.node == 0) return {AXError::success, {}};
  return {AXError::success, t->nodes[element.node - 1].data.actions};
}

int VirtualAccessibility::setAttribute(const AXElement& element, const std::string& name, const AXValue&,
                                       double deadline) {
  auto t = tree();
  if (element.node > t->nodes.size()) return AXError::invalidElement;
  if (int error = call(*t, static_cast<int32_t>(element.owner), deadline)) return error;
  std::lock_guard lock(mutex_);
  set_.emplace_back(static_cast<int32_t>(element.owner), name);
  return AXError::success;
}

AXResult<int32_t> VirtualAccessibility::pid(const AXElement& element) const {
  if (element.owner == 0 && element.node == 0) return {AXError::illegalArgument, 0};
  return {AXError::success, static_cast<int32_t>(element.owner)};
}

std::vector<std::pair<int32_t, std::string>> VirtualAccessibility::attributesSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

}  // namespace kelo::platform
