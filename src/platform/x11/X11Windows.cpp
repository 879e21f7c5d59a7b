#include "platform/x11/X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

namespace kelo::platform {

namespace {

// Levels for the EWMH window types and states; WindowLevels() holds the fixed ones.
constexpr int aboveLevel = 3;

std::vector<unsigned long> cardinals(Display* display, Window window, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom property = XInternAtom(display, name, True);
  if (property == None) return out;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
      out.assign(values, values + count);
    }
    XFree(data);
  }
  return out;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

bool hasProperty(Display* display, Window window, const char* name) {
  Atom property = XInternAtom(display, name, True);
  if (property == None) return false;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &actualType, &format,
                                       &count, &after, &data) == Success;
  if (data) XFree(data);
  return read && actualType != None;
}

// The process of a window: its _NET_WM_PID, else what the X server knows of the client that
// made it (a local client's pid, through the X-Resource extension); 0 when neither tells.
// Toolkits set the property; plain Xlib programs often do not.
int32_t pidOf(Display* display, Window window) {
  auto property = cardinals(display, window, "_NET_WM_PID", XA_CARDINAL);
  if (!property.empty()) return static_cast<int32_t>(property.front());
  int events = 0, errors = 0;
  if (!XResQueryExtension(display, &events, &errors)) return 0;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  int32_t out = 0;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && out <= 0; ++i) {
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) out = static_cast<int32_t>(XResGetClientPid(&values[i]));
    }
    XResClientIdsDestroy(count, values);
  }
  return out > 0 ? out : 0;
}

// Whether the window is iconified: WM_STATE Iconic (ICCCM) or _NET_WM_STATE_HIDDEN (EWMH).
// Either is the window manager's own word, whatever the application says of itself.
bool iconified(Display* display, Window window) {
  Atom wmState = XInternAtom(display, "WM_STATE", True);
  if (wmState != None) {
    constexpr unsigned long iconicState = 3;
    auto state = cardinals(display, window, "WM_STATE", wmState);
    if (!state.empty() && state.front() == iconicState) return true;
  }
  const Atom hidden = atom(display, "_NET_WM_STATE_HIDDEN");
  for (unsigned long state : cardinals(display, window, "_NET_WM_STATE", XA_ATOM)) {
    if (state == hidden) return true;
  }
  return false;
}

// The id the service's own windows (marked to stay out of pictures) answer to: under the
// built-in hidden pattern, so every hide rule and the per-window routes leave them alone.
const char* const ownWindowsId = "ca.mervo.kelodesk.tray";

int levelOf(Display* display, Window window) {
  const WindowLevels levels;
  auto types = cardinals(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  for (unsigned long type : types) {
    if (type == atom(display, "_NET_WM_WINDOW_TYPE_DESKTOP")) return levels.desktopIcon;
    if (type == atom(display, "_NET_WM_WINDOW_TYPE_DOCK")) return levels.mainMenu;
    if (type == atom(display, "_NET_WM_WINDOW_TYPE_NOTIFICATION")) return levels.status;
  }
  auto states = cardinals(display, window, "_NET_WM_STATE", XA_ATOM);
  for (unsigned long state : states) {
    if (state == atom(display, "_NET_WM_STATE_BELOW")) return -1;
    if (state == atom(display, "_NET_WM_STATE_ABOVE")) return aboveLevel;
  }
  return 0;
}

std::optional<std::string> classOf(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return std::nullopt;
  std::optional<std::string> out;
  if (hint.res_class && *hint.res_class) out = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// The window's title: _NET_WM_NAME, else WM_NAME.
std::string titleOf(Display* display, Window window) {
  Atom property = XInternAtom(display, "_NET_WM_NAME", True);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
  std::string out;
  if (property != None && utf8 != None) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, utf8, &actualType, &format, &count, &after,
                           &data) == Success &&
        data) {
      if (format == 8) out.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
  }
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      out = name;
      XFree(name);
    }
  }
  return out;
}

// Whether a compositing manager runs on the display's screen (it owns _NET_WM_CM_S<n>). Only
// one blends windows by their _NET_WM_WINDOW_OPACITY; without one every mapped window is drawn
// opaque whatever the property says.
bool composited(Display* display) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

// What the window list says of one window; none for one it leaves out. `blended`: whether a
// compositing manager draws windows with their opacity.
std::optional<X11Windows::Listed> describe(Display* display, Window root, Window window, bool unviewable,
                                           bool blended) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
  const bool viewable = attributes.map_state == IsViewable;
  if ((!viewable && !unviewable) || attributes.c_class == InputOnly) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
  X11Windows::Listed listed;
  listed.entry.pid = pidOf(display, window);
  listed.className = classOf(display, window);
  if (hasProperty(display, window, "_KELO_EXCLUDE_FROM_CAPTURE")) listed.className = ownWindowsId;
  listed.entry.ownerName = listed.className;
  listed.entry.layer = levelOf(display, window);
  // The window manager's frame belongs to the window: its title bar names what is in it, so
  // a mask must cover it too.
  auto frame = cardinals(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (frame.size() != 4) frame.assign(4, 0);
  const auto [left, right, top, bottom] = std::array<double, 4>{
      static_cast<double>(frame[0]), static_cast<double>(frame[1]), static_cast<double>(frame[2]),
      static_cast<double>(frame[3])};
  listed.entry.bounds = Rect{x - left, y - top, attributes.width + left + right, attributes.height + top + bottom};
  auto opacity = blended ? cardinals(display, window, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL)
                         : std::vector<unsigned long>();
  listed.entry.alpha = opacity.empty() ? 1.0 : static_cast<double>(opacity.front() & 0xFFFFFFFFul) / 0xFFFFFFFFul;
  listed.entry.id = static_cast<uint32_t>(window);
  listed.entry.onScreen = viewable;
  listed.entry.minimized = !viewable && iconified(display, window);
  return listed;
}

}  // namespace

std::vector<X11Windows::Listed> X11Windows::list(bool unviewable) const {
  Display* display = connection_.get();
  const Window root = connection_.root();
  std::vector<Listed> out;
  connection_.lock();
  std::vector<Window> stacking;  // bottom to top
  for (unsigned long window : cardinals(display, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    stacking.push_back(window);
  }
  // Without a window manager's client list, unmapped children of the root are no one's
  // hidden windows, just windows that were never shown.
  if (stacking.empty()) unviewable = false;
  if (stacking.empty()) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) && children) {
      stacking.assign(children, children + count);
      XFree(children);
    }
  }
  const bool blended = composited(display);
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    if (auto listed = describe(display, root, *it, unviewable, blended)) out.push_back(std::move(*listed));
  }
  connection_.unlock();
  return out;
}

std::vector<std::pair<uint32_t, int32_t>> X11Windows::clients() const {
  // Taken before the list is read: a change while it is read makes the next ask read again.
  const uint64_t version = clientList_.version();
  std::lock_guard kept(clientsMutex_);
  if (clientsVersion_ == version) return clients_;
  // A window keeps its process: only windows new to the list, or whose process was not
  // known, are asked for it.
  std::map<uint32_t, int32_t> known(clients_.begin(), clients_.end());
  Display* display = connection_.get();
  std::vector<std::pair<uint32_t, int32_t>> out;
  connection_.lock();
  for (unsigned long window : cardinals(display, connection_.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    const auto id = static_cast<uint32_t>(window);
    auto found = known.find(id);
    out.emplace_back(id, found != known.end() && found->second > 0 ? found->second : pidOf(display, window));
  }
  connection_.unlock();
  clients_ = out;
  clientsVersion_ = version;
  return out;
}

std::vector<X11Windows::Titled> X11Windows::titled(int32_t pid) const {
  Display* display = connection_.get();
  const Window root = connection_.root();
  std::vector<Titled> out;
  connection_.lock();
  const bool blended = composited(display);
  for (unsigned long window : cardinals(display, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    if (pidOf(display, window) != pid) continue;
    auto listed = describe(display, root, window, true, blended);
    if (!listed) continue;
    out.push_back(Titled{std::move(listed->entry), titleOf(display, window)});
  }
  connection_.unlock();
  return out;
}

bool X11Windows::onOtherDesktop(uint32_t id) const {
  Display* display = connection_.get();
  connection_.lock();
  auto current = cardinals(display, connection_.root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  auto own = cardinals(display, id, "_NET_WM_DESKTOP", XA_CARDINAL);
  connection_.unlock();
  // 0xFFFFFFFF is "on every desktop".
  return !current.empty() && !own.empty() && own.front() != 0xFFFFFFFFul && own.front() != current.front();
}

std::vector<WindowEntry> X11Windows::onScreen() const {
  std::vector<WindowEntry> out;
  for (auto& listed : list()) out.push_back(std::move(listed.entry));
  return out;
}

std::optional<WindowEntry> X11Windows::window(uint32_t id) const {
  Display* display = connection_.get();
  const Window root = connection_.root();
  connection_.lock();
  auto clients = cardinals(display, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  std::optional<WindowEntry> out;
  if (clients.empty()) {
    // Without a window manager only viewable children of the root count, as in the list.
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) && children) {
      if (std::find(children, children + count, static_cast<Window>(id)) != children + count) {
        if (auto listed = describe(display, root, id, false, composited(display))) out = std::move(listed->entry);
      }
      XFree(children);
    }
  } else if (std::find(clients.begin(), clients.end(), static_cast<unsigned long>(id)) != clients.end()) {
    if (auto listed = describe(display, root, id, true, composited(display))) out = std::move(listed->entry);
  }
  connection_.unlock();
  return out;
}

std::vector<WindowEntry> X11Windows::all() const {
  std::vector<WindowEntry> out;
  for (auto& listed : list(true)) out.push_back(std::move(listed.entry));
  return out;
}

RunningApp X11Windows::app(int32_t pid, const std::optional<std::string>& className) const {
  RunningApp out{pid, className, className, std::nullopt};
  if (!className) return out;
  std::lock_guard lock(namesMutex_);
  auto found = names_.find(*className);
  if (found == names_.end()) {
    std::pair<std::optional<std::string>, std::optional<std::string>> names;
    if (auto entry = entries_.forClass(*className)) names = {entry->name(locale_), entry->englishName()};
    found = names_.emplace(*className, std::move(names)).first;
  }
  if (found->second.first) out.name = found->second.first;
  out.englishName = found->second.second;
  return out;
}

std::vector<RunningApp> X11Windows::apps(const std::vector<Listed>& listed) const {
  std::vector<RunningApp> out;
  std::set<int32_t> seen;
  for (const auto& window : listed) {
    if (window.entry.pid <= 0 || !seen.insert(window.entry.pid).second) continue;
    out.push_back(app(window.entry.pid, window.className));
  }
  return out;
}

std::optional<RunningApp> X11Windows::runningApp(int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  // With a window manager's client list, only the owner's front-most viewable window is read;
  // an application whose windows are all iconified or on other desktops still runs.
  auto managed = clients();
  if (!managed.empty()) {
    Display* display = connection_.get();
    std::optional<X11Windows::Listed> front;
    connection_.lock();
    const bool blended = composited(display);
    for (bool unviewable : {false, true}) {
      for (auto it = managed.rbegin(); it != managed.rend() && !front; ++it) {
        if (it->second == pid) front = describe(display, connection_.root(), it->first, unviewable, blended);
      }
    }
    connection_.unlock();
    if (!front) return std::nullopt;
    return app(pid, front->className);
  }
  for (const auto& running : apps(list())) {
    if (running.pid == pid) return running;
  }
  return std::nullopt;
}

// Hidden windows count: an application minimized to nothing on screen is still running.
std::vector<RunningApp> X11Windows::runningApps() const { return apps(list(true)); }

WindowSnapshot X11Windows::snapshot() const {
  auto listed = list();
  WindowSnapshot out;
  out.apps = apps(listed);
  for (auto& window : listed) out.windows.push_back(std::move(window.entry));
  return out;
}

std::optional<std::string> X11Windows::englishName(const std::string& bundleId) const {
  // An application's id is its window class, so the class's entry answers for any of its pids.
  return app(0, bundleId).englishName;
}

std::vector<std::pair<uint32_t, Rect>> X11Windows::displayBounds() const {
  std::vector<std::pair<uint32_t, Rect>> out;
  for (const auto& [info, bounds] : displays_.withBounds()) out.emplace_back(info.id, bounds);
  return out;
}

std::optional<FocusedElement> X11Windows::focusedElement() const {
  Display* display = connection_.get();
  connection_.lock();
  std::optional<FocusedElement> out;
  auto active = cardinals(display, connection_.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty() && active.front() != 0) {
    auto pid = cardinals(display, active.front(), "_NET_WM_PID", XA_CARDINAL);
    FocusedElement element;
    if (!pid.empty()) element.pid = static_cast<int32_t>(pid.front());
    element.role = "window";
    out = element;
  }
  connection_.unlock();
  return out;
}

std::optional<int32_t> X11Windows::frontmostWindowOwner() const {
  for (const auto& listed : list()) {
    if (listed.entry.layer == 0 && listed.entry.pid > 0) return listed.entry.pid;
  }
  return std::nullopt;
}

}  // namespace kelo::platform
