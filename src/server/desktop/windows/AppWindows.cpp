#include "server/desktop/windows/AppWindows.h"

#include "platform/Platform.h"
#include "server/desktop/ax/AXWindows.h"
#include "server/desktop/ax/OverlaySurfaces.h"
#include "server/desktop/catalog/AppNames.h"
#include "server/desktop/filters/FrameFilter.h"
#include "server/desktop/filters/HiddenApps.h"
#include "server/host/http/HTTPError.h"
#include "server/video/capture/Blocking.h"
#include "server/video/capture/CaptureError.h"
#include "server/video/capture/Displays.h"
#include "server/video/stills/JPEGEncoding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <unistd.h>

namespace kelo {

using platform::Rect;

namespace {

constexpr double captureSeconds = 5;

double rounded4(double value) { return std::round(value * 10000) / 10000; }

Rect normalised(const Rect& rect, const Rect& display) {
  return Rect{(rect.minX() - display.minX()) / display.width, (rect.minY() - display.minY()) / display.height,
              rect.width / display.width, rect.height / display.height};
}

// The display a rectangle lies on as the window catalog tells it, else the first one.
std::optional<AppWindows::Display> displayOf(const Rect& rect, const std::vector<AppWindows::Display>& displays) {
  if (displays.empty()) return std::nullopt;
  WindowCatalog bare({}, displays, std::nullopt);
  if (auto found = bare.display(rect)) return found;
  return displays.front();
}

WindowRecord asCatalogRecord(const std::optional<std::string>& bundleId, const AppWindowRecord& record) {
  WindowRecord out;
  out.bundleId = bundleId;
  out.layer = record.layer;
  out.bounds = record.bounds;
  out.alpha = record.alpha;
  out.id = record.id;
  return out;
}

bool isSystemOverlay(const std::optional<std::string>& bundleId, const AppWindowRecord& record,
                     const std::vector<AppWindows::Display>& displays, const platform::WindowLevels& levels) {
  WindowCatalog bare({}, displays, std::nullopt, levels);
  return bare.isSystemBackdrop(asCatalogRecord(bundleId, record));
}

// The part of an overlay window that draws something; none when it draws nothing.
std::optional<Rect> drawnPart(int32_t pid, const Rect& bounds, const std::vector<Rect>& others) {
  auto drawn = OverlaySurfaces::unionOf(OverlaySurfaces::live(pid, bounds, others));
  if (!drawn) return std::nullopt;
  Rect part = drawn->intersection(bounds);
  if (part.null || part.width < 1 || part.height < 1) return std::nullopt;
  return part;
}

int64_t roundHalfAway(double value) { return static_cast<int64_t>(std::llround(value)); }

int even(int64_t value) { return static_cast<int>(value - value % 2); }

platform::BGRAPicture crop(const platform::BGRAPicture& picture, int x, int y, int width, int height) {
  auto out = platform::BGRAPicture::make(width, height);
  for (int row = 0; row < height; ++row) {
    std::memcpy(out.row(row), picture.row(y + row) + static_cast<size_t>(x) * 4, static_cast<size_t>(width) * 4);
  }
  return out;
}

}  // namespace

Json AppWindowEntry::json() const {
  return Json{{"id", id},
              {"display", display},
              {"x", rounded4(rect.minX())},
              {"y", rounded4(rect.minY())},
              {"w", rounded4(rect.width)},
              {"h", rounded4(rect.height)},
              {"onScreen", onScreen},
              {"minimized", minimized}};
}

namespace AppWindows {

std::vector<AppWindowRecord> records(const std::vector<platform::WindowEntry>& from, const std::set<int32_t>& pids) {
  std::vector<AppWindowRecord> out;
  for (const auto& entry : from) {
    if (!pids.count(entry.pid) || entry.id == 0) continue;
    out.push_back(AppWindowRecord{entry.id, entry.layer, entry.bounds, entry.alpha, entry.onScreen, entry.minimized});
  }
  return out;
}

std::optional<std::pair<int32_t, AppWindowRecord>> window(uint32_t id) {
  auto entry = platform::Platform::current()->windows().window(id);
  if (!entry || entry->pid <= 0) return std::nullopt;
  auto found = records({*entry}, {entry->pid});
  if (found.empty()) return std::nullopt;
  return std::pair{entry->pid, found.front()};
}

std::vector<platform::RunningApp> runningApps(const std::string& bundleId) {
  std::vector<platform::RunningApp> out;
  const auto wanted = lowercased(bundleId);
  for (auto& app : platform::Platform::current()->windows().runningApps()) {
    if (app.bundleId && lowercased(*app.bundleId) == wanted) out.push_back(std::move(app));
  }
  return out;
}

std::vector<Display> onlineDisplays() { return platform::Platform::current()->windows().displayBounds(); }

std::optional<std::pair<uint32_t, Rect>> placement(const Rect& rect, const std::vector<Display>& displays) {
  auto display = displayOf(rect, displays);
  if (!display || !(display->second.width > 0) || !(display->second.height > 0)) return std::nullopt;
  return std::pair{display->first, normalised(rect, display->second)};
}

Target requireWindow(const HTTPRequest& request) {
  auto value = request.integer("window");
  if (!value) throw HTTPError(400, "window is required");
  const std::string named = std::to_string(*value);
  if (*value < 1 || *value > 4294967295LL) throw HTTPError(404, "no window " + named);
  auto found = window(static_cast<uint32_t>(*value));
  if (!found) throw HTTPError(404, "no window " + named);
  auto [pid, record] = *found;
  auto& list = platform::Platform::current()->windows();
  auto owner = list.runningApp(pid);
  std::optional<std::string> bundleId = owner ? owner->bundleId : std::nullopt;
  auto hideParameter = request.query.find("hide");
  auto hidden = HiddenApps::parse(hideParameter == request.query.end() ? std::nullopt
                                                                        : std::optional(hideParameter->second));
  if (pid == static_cast<int32_t>(::getpid()) || hidden.hides(bundleId)) {
    throw HTTPError(403, "window " + named + " belongs to a hidden app");
  }
  Target target{pid, record,
                AppRef{pid, bundleId, owner && owner->name ? *owner->name : "pid " + std::to_string(pid),
                       AppNames::english(bundleId)},
                std::nullopt};
  const auto levels = list.levels();
  if (!isSystemOverlay(bundleId, record, onlineDisplays(), levels)) return target;
  if (record.onScreen && record.alpha > 0) {
    std::vector<Rect> others;
    for (const auto& other : records(list.onScreen(), {pid})) {
      if (other.id != record.id) others.push_back(other.bounds);
    }
    target.content = drawnPart(pid, record.bounds, others);
    if (target.content) return target;
  }
  throw HTTPError(409, "window " + named + " shows nothing right now (a system overlay with nothing drawn in it)");
}

std::vector<AppWindowEntry> entries(const std::vector<AppWindowRecord>& records,
                                    const std::optional<std::string>& bundleId, const std::vector<Display>& displays,
                                    const std::function<bool(const AppWindowRecord&)>& minimized,
                                    const platform::WindowLevels& levels) {
  const bool backdropOwner = WindowCatalog::isBackdropBundle(bundleId);
  std::vector<std::pair<int, AppWindowEntry>> ranked;
  for (const auto& record : records) {
    if (!(record.alpha > 0) || record.layer < 0 || record.layer >= levels.mainMenu) continue;
    const double least = record.onScreen ? 40 : 80;
    if (!(record.bounds.width >= least) || !(record.bounds.height >= least)) continue;
    if (record.layer != 0 && record.layer != levels.status && backdropOwner) {
      bool covers = false;
      for (const auto& [id, display] : displays) {
        Rect i = record.bounds.intersection(display);
        if (!i.null && i.width * i.height >= display.width * 0.98 * display.height) covers = true;
      }
      if (covers) continue;
    }
    auto display = displayOf(record.bounds, displays);
    if (!display || !(display->second.width > 0) || !(display->second.height > 0)) continue;
    AppWindowEntry entry{record.id, display->first, normalised(record.bounds, display->second), record.onScreen,
                         !record.onScreen && (record.minimized || minimized(record))};
    int rank = entry.onScreen ? (record.layer == 0 ? 0 : 1) : (entry.minimized ? 3 : 2);
    ranked.emplace_back(rank, entry);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AppWindowEntry> out;
  for (auto& [rank, entry] : ranked) out.push_back(entry);
  return out;
}

std::string bundleIdParameter(const HTTPRequest& request) {
  std::string text;
  if (auto it = request.query.find("bundleId"); it != request.query.end()) text = it->second;
  // Blanks and tabs only: a newline inside an id is the client's mistake, not padding.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) throw HTTPError(400, "bundleId is required");
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

Json list(const std::string& bundleId) {
  auto apps = runningApps(bundleId);
  if (apps.empty()) return Json{{"app", nullptr}, {"windows", Json::array()}};
  const auto& first = apps.front();
  std::set<int32_t> pids;
  for (const auto& app : apps) pids.insert(app.pid);
  auto platform = platform::Platform::current();
  auto& windowList = platform->windows();
  const auto levels = windowList.levels();
  struct Owned {
    int32_t pid;
    AppWindowRecord record;
  };
  std::vector<Owned> owned;
  std::map<uint32_t, int32_t> ownerOf;
  for (const auto& entry : windowList.all()) {
    if (!pids.count(entry.pid)) continue;
    auto made = records({entry}, pids);
    if (made.empty()) continue;
    owned.push_back({entry.pid, made.front()});
    ownerOf.emplace(made.front().id, entry.pid);
  }
  const auto displays = onlineDisplays();
  const bool trusted = platform->permissions().accessibility();
  std::vector<AppWindowRecord> adjusted;
  for (const auto& [pid, record] : owned) {
    AppWindowRecord out = record;
    if (record.onScreen && record.alpha > 0 && isSystemOverlay(first.bundleId, record, displays, levels)) {
      std::vector<Rect> others;
      for (const auto& other : owned) {
        if (other.pid == pid && other.record.id != record.id && other.record.onScreen) {
          others.push_back(other.record.bounds);
        }
      }
      if (auto part = drawnPart(pid, record.bounds, others)) out.bounds = *part;
    }
    adjusted.push_back(out);
  }
  std::map<int32_t, std::vector<AXWindowInfo>> axWindows;
  auto minimized = [&](const AppWindowRecord& record) {
    if (!trusted) return false;
    auto owner = ownerOf.find(record.id);
    if (owner == ownerOf.end()) return false;
    auto cached = axWindows.find(owner->second);
    if (cached == axWindows.end()) cached = axWindows.emplace(owner->second, AXWindows::list(owner->second, false)).first;
    std::vector<Rect> frames;
    for (const auto& info : cached->second) frames.push_back(info.frame);
    auto best = AXWindowMatch::best(record.bounds, frames);
    return best && cached->second[*best].minimized;
  };
  Json windows = Json::array();
  for (const auto& entry : entries(adjusted, first.bundleId, displays, minimized, levels)) {
    windows.push_back(entry.json());
  }
  AppRef app{first.pid, first.bundleId, first.name.value_or(bundleId), AppNames::english(first.bundleId)};
  return Json{{"app", app.json()}, {"windows", windows}};
}

std::pair<int, int> windowPictureSize(double width, double height, double scale, int64_t maxWidth) {
  const double pw = std::max(width * scale, 2.0);
  const int64_t whole = roundHalfAway(pw);
  const int outWidth = even(std::max<int64_t>(std::min(maxWidth, whole), 2));
  const double ph = std::max(height * scale, 2.0);
  const int outHeight = even(std::max<int64_t>(roundHalfAway(ph * outWidth / pw), 2));
  return {outWidth, outHeight};
}

std::optional<platform::BGRAPicture> cut(const platform::BGRAPicture& picture, const Rect& part, const Rect& of) {
  if (!(of.width > 0) || !(of.height > 0) || !picture.valid()) return std::nullopt;
  const double sx = picture.width / of.width, sy = picture.height / of.height;
  const double x0 = std::floor((part.minX() - of.minX()) * sx), y0 = std::floor((part.minY() - of.minY()) * sy);
  const double x1 = std::ceil((part.maxX() - of.minX()) * sx), y1 = std::ceil((part.maxY() - of.minY()) * sy);
  Rect pixels = Rect{x0, y0, x1 - x0, y1 - y0}.intersection(Rect{0, 0, double(picture.width), double(picture.height)});
  if (pixels.null || !(pixels.width >= 2) || !(pixels.height >= 2)) return std::nullopt;
  return crop(picture, static_cast<int>(pixels.x), static_cast<int>(pixels.y), static_cast<int>(pixels.width),
              static_cast<int>(pixels.height));
}

Screenshot screenshot(const HTTPRequest& request) {
  auto maxWidthAsked = request.integer("maxWidth");
  auto qualityAsked = request.integer("quality");
  auto target = requireWindow(request);
  auto platform = platform::Platform::current();
  if (!platform->permissions().screenRecording()) throw screenRecordingRefused();
  const int quality = static_cast<int>(qualityAsked ? std::clamp<int64_t>(*qualityAsked, 10, 95) : 70);
  const int64_t maxWidth = maxWidthAsked ? std::clamp<int64_t>(*maxWidthAsked, 160, 3840) : 1280;
  const auto& record = target.record;
  const std::string number = std::to_string(record.id);
  auto where = placement(target.content.value_or(record.bounds), onlineDisplays());
  if (!record.onScreen && record.minimized) throw HTTPError(409, "window " + number + " is minimized");
  if (!record.onScreen && platform->permissions().accessibility()) {
    for (const auto& info : AXWindows::list(target.pid, false)) {
      const auto& f = info.frame;
      const auto& b = record.bounds;
      if (std::abs(f.x - b.x) <= 4 && std::abs(f.y - b.y) <= 4 && std::abs(f.width - b.width) <= 4 &&
          std::abs(f.height - b.height) <= 4) {
        if (info.minimized) throw HTTPError(409, "window " + number + " is minimized");
        break;
      }
    }
  }
  double scale = 2.0;
  if (where) {
    if (auto info = Displays::info(where->first)) scale = info->scale;
  }
  const int64_t captureWidth = target.content ? 2147483647 : maxWidth;
  const uint32_t id = record.id;
  platform::BGRAPicture picture;
  try {
    picture = blocking(captureSeconds, [platform, id, scale, captureWidth, number] {
      auto content = platform->capture().shareableWindows();
      auto shared = std::find_if(content.windows.begin(), content.windows.end(),
                                 [&](const auto& window) { return window.id == id; });
      if (shared == content.windows.end()) {
        throw HTTPError(409, platform->capture().noPictureReason(id));
      }
      platform::ContentFilter filter;
      filter.kind = platform::ContentFilter::Kind::singleWindow;
      filter.windows = {id};
      platform::CaptureConfig config;
      std::tie(config.width, config.height) =
          windowPictureSize(shared->frame.width, shared->frame.height, scale, captureWidth);
      config.showsCursor = false;
      return platform->capture().screenshot(filter, config);
    });
  } catch (const HTTPError& failure) {
    if (failure.status == 409) throw HTTPError(409, failure.message);
    if (failure.status == 504) throw HTTPError(409, "no picture of window " + number + " within 5 s");
    auto mapped = captureError(std::current_exception());
    if (mapped.status == 403) throw mapped;
    throw HTTPError(409, "no picture of window " + number + ": " + mapped.what());
  } catch (...) {
    auto mapped = captureError(std::current_exception());
    if (mapped.status == 403) throw mapped;
    throw HTTPError(409, "no picture of window " + number + ": " + mapped.what());
  }
  if (target.content) {
    auto part = cut(picture, *target.content, record.bounds);
    if (!part) throw HTTPError(409, "no picture of window " + number + ": its content is outside it");
    picture = FrameFilter::downscale(*part, maxWidth);
  }
  auto jpeg = encodeJPEG(picture, quality);
  if (!jpeg) throw HTTPError(500, "JPEG encoding failed");
  Screenshot out;
  out.frame.data = std::move(*jpeg);
  out.frame.width = picture.width;
  out.frame.height = picture.height;
  out.frame.display = where ? where->first : 0;
  out.window = record.id;
  out.bounds = where;
  return out;
}

std::string boundsHeader(const Rect& rect) {
  char text[128];
  std::snprintf(text, sizeof text, "%.4f,%.4f,%.4f,%.4f", rect.minX(), rect.minY(), rect.width, rect.height);
  return text;
}

}  // namespace AppWindows

}  // namespace kelo
