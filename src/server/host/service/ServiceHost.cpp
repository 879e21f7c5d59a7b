#include "server/host/service/ServiceHost.h"

#include "base/system/DescriptorLimit.h"
#include "base/system/Environment.h"
#include "base/Log.h"
#include "base/system/Memory.h"
#include "platform/Platform.h"
#include "server/host/service/Lifecycle.h"
#include "server/host/service/Respawn.h"
#include "server/host/state/ScreenHost.h"
#include "server/host/service/ScreenService.h"
#include "server/video/encode/EncoderCalibrationChild.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace kelo::ServiceHost {
namespace {

void setHostNames(const Options& options) {
  ScreenHost::setLogName(options.logName);
  if (options.appName) ScreenHost::setAppName(*options.appName);
}

std::string lastPathComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void main(const std::vector<std::string>& arguments, const Options& options) {
  Memory::fixMmapThreshold();
  Memory::limitArenas();
  Memory::declineHugePages();
  DescriptorLimit::raiseToHard();
  if (arguments.size() == 3 && arguments[1] == EncoderCalibrationChild::argument) {
    std::exit(EncoderCalibrationChild::run(arguments[2]));
  }
  setHostNames(options);
  std::string program = arguments.empty() ? options.logName : lastPathComponent(arguments.front());
  Arguments parsed;
  try {
    parsed = parse(arguments, options.allowsRemote);
  } catch (const UsageError& failure) {
    log(failure.what());
    log(usage(program, options.allowsRemote));
    // Nothing has been created and no other thread runs yet.
    std::exit(2);
  }
  if (parsed.help) {
    std::string text = options.help ? options.help(program) : usage(program, options.allowsRemote) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  run(arguments, parsed, options);
}

Arguments parse(const std::vector<std::string>& arguments, bool allowsRemote) {
  const std::string socketRequired = "--socket <path> is required";
  Arguments out;
  std::optional<UsageError> fault;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      Arguments help;
      help.help = true;
      return help;
    }
    if (fault) {
      if (argument == "--socket") ++i;
      continue;
    }
    if (argument == "--socket") {
      if (i + 1 >= arguments.size()) {
        fault = UsageError(socketRequired);
        continue;
      }
      out.socketPath = arguments[++i];
    } else if (argument == "--exit-on-stdin-eof") {
      out.exitOnStdinEOF = true;
    } else if (argument == "--remote" && allowsRemote) {
      out.remote = true;
    } else if (argument == "--no-link") {
      out.noLink = true;
    } else {
      fault = UsageError("unknown argument " + argument);
    }
  }
  if (fault) throw *fault;
  if (out.socketPath.empty()) throw UsageError(socketRequired);
  return out;
}

std::string usage(const std::string& program, bool allowsRemote) {
  std::string line = "usage: " + program + " --socket <path> [--exit-on-stdin-eof]";
  if (allowsRemote) line += " [--remote]";
  return line;
}

void run(const std::vector<std::string>& processArguments, const Arguments& arguments, const Options& options) {
  setHostNames(options);

  const char* disclaimed = std::getenv(options.disclaimedEnvironmentKey.c_str());
  // A system without a disclaimed spawn (Linux) always runs the service in this process:
  // nothing to say about that.
  if (disclaimed != nullptr && std::string_view(disclaimed) == "1") {
    log("running as disclaimed child (responsible for its own permission grants)");
  } else if (Respawn::canDisclaim()) {
    if (auto status = Respawn::runDisclaimedChild(options.disclaimedEnvironmentKey, processArguments)) {
      std::exit(*status);
    }
    log("running in-process (the disclaimed child could not be spawned)");
  }

  // From here on threads start; every one of them inherits the blocked exit signals.
  Lifecycle::blockExitSignals();
  // Set before the backend opens its display, which may go away at any moment after.
  platform::Platform::setOnDisplayLost([] { Lifecycle::cleanupAndExitOrWait(displayLostExitCode); });

  try {
    platform::Platform::selectFromEnvironment();
  } catch (const std::exception& failure) {
    log(failure.what());
    Lifecycle::terminate(1);
  }

  // Without options of the embedding program, --remote reads them from the environment.
  ScreenService::Options serviceOptions;
  serviceOptions.calibrationProgram = "/proc/self/exe";
  if (!arguments.noLink) serviceOptions.link = options.link;
  if (!arguments.noLink && !serviceOptions.link && arguments.remote)
    serviceOptions.link = LinkOptions::fromEnvironment(processEnvironment());
  std::optional<std::string> remoteHome;
  if (arguments.remote) remoteHome = folderOf(arguments.socketPath);

  auto service = std::make_shared<ScreenService>(arguments.socketPath, remoteHome, options.watchInputElsewhere,
                                                 serviceOptions);

  Lifecycle::install([service] { service->removeSocketFile(); });
  if (arguments.exitOnStdinEOF) std::thread(Lifecycle::watchStdin).detach();

  // The accept loop already logged its failure.
  service->onFatal = [](const std::string&) { Lifecycle::cleanupAndExit(1); };
  ScreenHost::setOnAudioServiceRestart([] { Lifecycle::cleanupAndExit(restartExitCode); });
  ScreenHost::setOnAudioDeaf([] { Lifecycle::cleanupAndExit(restartExitCode); });

  try {
    service->start();
  } catch (const std::exception& failure) {
    log(failure.what());
    Lifecycle::terminate(1);
  }

  // The main thread has no run loop of its own to serve: it waits while the other threads
  // work, and the process ends through Lifecycle.
  while (true) ::pause();
}

void cleanupAndExit(int status) { Lifecycle::cleanupAndExit(status); }

}  // namespace kelo::ServiceHost
