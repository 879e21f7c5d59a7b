#pragma once

#include "server/host/http/HTTPError.h"

#include <exception>

namespace kelo {

// 403 "Screen Recording permission is not granted to " + the application name.
HTTPError screenRecordingRefused();

// The client-facing error for whatever a capture threw: an HTTPError passes unchanged; the
// user declining the capture, or the permission missing now, gives the 403; anything else
// 500 "capture failed: " + its description.
HTTPError captureError(std::exception_ptr error);

}  // namespace kelo
