#include "base/Log.h"
#include "server/desktop/filters/FrameFilter.h"
#include "server/desktop/filters/NativeContentFilter.h"
#include "server/desktop/filters/NativeFilterPlan.h"
#include "server/desktop/catalog/WindowCatalog.h"
#include "platform/DisplayReading.h"
#include "platform/Platform.h"
#include "server/host/routes/Routes.h"
#include "server/video/capture/Blocking.h"
#include "server/video/capture/CaptureError.h"
#include "server/video/capture/Displays.h"
#include "server/video/capture/ExternalDisplays.h"
#include "server/video/stills/JPEGEncoding.h"
#include "server/video/stills/StillFrame.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <unistd.h>

namespace kelo {

using platform::BGRAPicture;

const char* frameFilterModeName(FrameFilterMode mode) { return mode == FrameFilterMode::native ? "native" : "mask"; }

namespace {

bool knowsDisplay(const platform::ShareableContent& content, uint32_t display) {
  return std::find(content.displays.begin(), content.displays.end(), display) != content.displays.end();
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HTTPError& failure) {
    return failure.message;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

BGRAPicture nativeFilteredPicture(const CaptureParams& params, const std::set<std::string>& visible,
                                  const HiddenApps& hidden) {
  try {
    auto platform = platform::Platform::current();
    return blocking(5.0, [platform, params, visible, hidden] {
      auto& capture = platform->capture();
      auto content = capture.shareableContent();
      if (!knowsDisplay(content, params.display)) {
        throw NativeFilterUnavailable("display " + std::to_string(params.display) + " is not in the shareable content");
      }
      auto& list = platform->windows();
      const auto me = static_cast<int32_t>(::getpid());
      auto records = WindowCatalog::records(list.onScreen(), me, [&list](int32_t pid) { return list.runningApp(pid); });
      auto plan = NativeFilterPlan::make(records, visible, hidden, me, list.levels());
      auto filter = nativeContentFilter(plan, params.display, content);
      return capture.screenshot(filter, streamConfiguration(params, 1, true));
    });
  } catch (...) {
    log("frame: native visible filter unavailable (" + describe(std::current_exception()) + "); covering instead");
    throw;
  }
}

JPEGFrame captureFrameOnce(const CaptureParams& params, std::optional<double> timeout) {
  Displays::wake(params.display);
  CaptureParams capture = params;
  const auto& filter = params.filter;
  if (filter && filter->crop) capture.maxWidth = INT_MAX;

  BGRAPicture picture;
  std::optional<FrameFilterMode> mode;
  std::optional<WindowCatalog> catalog;
  bool native = false;
  if (filter && filter->visible) {
    try {
      picture = nativeFilteredPicture(capture, *filter->visible, filter->hidden);
      mode = FrameFilterMode::native;
      native = true;
    } catch (...) {
      // Logged where it failed; masks cover instead.
    }
  }
  if (!native) {
    const bool wantsCatalog = filter && filter->visible;
    try {
      auto platform = platform::Platform::current();
      auto taken = blocking(timeout, [platform, capture, wantsCatalog] {
        auto& screen = platform->capture();
        auto content = screen.shareableContent();
        if (!knowsDisplay(content, capture.display)) {
          throw HTTPError(404, "unknown display " + std::to_string(capture.display));
        }
        platform::ContentFilter contentFilter;
        contentFilter.display = capture.display;
        contentFilter.windows = ownWindows(content);
        std::optional<WindowCatalog> snapshot;
        if (wantsCatalog) snapshot = WindowCatalog::current();
        auto shot = screen.screenshot(contentFilter, streamConfiguration(capture, 1, true));
        return std::make_pair(std::move(shot), std::move(snapshot));
      });
      picture = std::move(taken.first);
      catalog = std::move(taken.second);
    } catch (...) {
      throw captureError(std::current_exception());
    }
    if (wantsCatalog) mode = FrameFilterMode::mask;
  }

  std::optional<platform::Rect> crop;
  if (filter) {
    if (mode == FrameFilterMode::mask && catalog) {
      double pointsWidth = picture.width;
      for (const auto& [id, bounds] : catalog->displays()) {
        if (id == params.display) {
          pointsWidth = bounds.width;
          break;
        }
      }
      auto ops = catalog->maskOps(params.display, *filter->visible, filter->hidden);
      picture = FrameFilter::applyMasks(picture, ops, picture.width / (pointsWidth <= 1 ? 1 : pointsWidth));
    }
    if (filter->crop) {
      const int W = picture.width, H = picture.height;
      auto r = FrameFilter::pixelRect(*filter->crop, W, H);
      const int top = H - static_cast<int>(r.maxY());
      if (auto cut = FrameFilter::cut(picture, static_cast<int>(r.minX()), top, static_cast<int>(r.width),
                                      static_cast<int>(r.height))) {
        picture = std::move(*cut);
        crop = platform::Rect{r.minX() / W, static_cast<double>(top) / H, r.width / W, r.height / H};
      }
    }
    picture = FrameFilter::downscale(picture, params.maxWidth);
  }

  auto data = encodeJPEG(picture, params.quality);
  if (!data) throw HTTPError(500, "JPEG encoding failed");
  return JPEGFrame{std::move(*data), picture.width, picture.height, params.display, crop, mode};
}

void Router::respondFrame(const JPEGFrame& frame, Connection& connection) {
  Connection::Headers headers{
      {"Content-Type", "image/jpeg"},
      {"Content-Length", std::to_string(frame.data.size())},
      {"X-Frame-Width", std::to_string(frame.width)},
      {"X-Frame-Height", std::to_string(frame.height)},
      {"X-Display", std::to_string(frame.display)},
      {"Cache-Control", "no-store"},
  };
  if (frame.crop) headers.emplace_back("X-Crop", FrameFilter::cropHeader(*frame.crop));
  if (frame.filter) headers.emplace_back("X-Frame-Filter", frameFilterModeName(*frame.filter));
  connection.reply(200, headers, frame.data);
}

void Router::frame(const HTTPRequest& request, Connection& connection) {
  auto number = request.integer("display");
  if (auto external = ExternalDisplays::shared().find(number)) {
    respondFrame(external->frame(request), connection);
    return;
  }
  // Resolving, waking, sizing and finding the display's area see one reading of the desktop.
  platform::DisplayReading displays;
  CaptureParams params = CaptureParams::from(request);
  params.filter = FrameFilter::parse(request.query);
  if (!platform::Platform::current()->permissions().screenRecording()) throw screenRecordingRefused();
  respondFrame(captureFrameOnce(params, std::nullopt), connection);
}

}  // namespace kelo
