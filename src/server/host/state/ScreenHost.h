#pragma once

#include "base/Log.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// Process-wide facts every component of the service reads. Start-up fills them before anything
// else runs; afterwards they are only read.
namespace ScreenHost {

// The application's name for texts that name it: the bundle name when there is one, else
// "Kelo Desk", unless start-up set another.
std::string appName();
void setAppName(std::string name);

// The application bundle's display name. A Linux executable lives in no bundle, so none.
std::optional<std::string> bundleName();

// The log name in front of every line ("kelo-desk" until start-up sets another).
std::string logName();
void setLogName(std::string name);

// Every log line of the process goes through the sink (base/Log.h). The service keeps the
// default, which writes "<logName>[<pid>]: <message>\n" to standard error in one write; tests
// swap it to capture lines. An empty sink restores the default.
void setLogSink(Log::Sink sink);

// Called by the audio path when the system's audio service restarted or the tap went deaf.
using Hook = std::function<void()>;
Hook onAudioServiceRestart();
void setOnAudioServiceRestart(Hook hook);
Hook onAudioDeaf();
void setOnAudioDeaf(Hook hook);

// Files a client placed on the clipboard: their names, their paths and for whom ("phone" or
// "agent").
struct ClipboardReceipt {
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::string source;
};
// Called by the clipboard write route after it placed files; the service host leaves it unset.
using ClipboardHook = std::function<void(const ClipboardReceipt&)>;
ClipboardHook onClipboardReceived();
void setOnClipboardReceived(ClipboardHook hook);

}  // namespace ScreenHost

}  // namespace kelo
