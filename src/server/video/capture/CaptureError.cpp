#include "server/video/capture/CaptureError.h"

#include "platform/Platform.h"
#include "server/host/state/ScreenHost.h"

namespace kelo {

HTTPError screenRecordingRefused() {
  return HTTPError(403, "Screen Recording permission is not granted to " + ScreenHost::appName());
}

HTTPError captureError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HTTPError& failure) {
    return failure;
  } catch (const platform::CaptureFailure& failure) {
    if (failure.declined) return screenRecordingRefused();
    if (!platform::Platform::current()->permissions().screenRecording()) return screenRecordingRefused();
    return HTTPError(500, std::string("capture failed: ") + failure.what());
  } catch (const std::exception& failure) {
    if (!platform::Platform::current()->permissions().screenRecording()) return screenRecordingRefused();
    return HTTPError(500, std::string("capture failed: ") + failure.what());
  } catch (...) {
    if (!platform::Platform::current()->permissions().screenRecording()) return screenRecordingRefused();
    return HTTPError(500, "capture failed: unknown error");
  }
}

}  // namespace kelo
