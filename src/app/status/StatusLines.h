#pragma once

#include "app/status/RemoteStatus.h"
#include "app/status/ServiceStatus.h"
#include "app/supervisor/ServiceSupervisor.h"

#include <optional>
#include <string>

namespace kelo {

// The texts and the icon the status item shows, from what the supervisor and the monitor
// hold. Plain functions of their inputs, in the user's language.
namespace StatusLines {

// The three icons the app installs.
inline constexpr const char* warningIcon = "kelo-warning";
inline constexpr const char* phoneIcon = "kelo-phone";
inline constexpr const char* displayIcon = "kelo-display";

bool anyConnected(const RemoteStatus& remote);
std::string directLine(const RemoteStatus& remote);
std::optional<std::string> terminalLine(const RemoteStatus& remote);

const char* icon(const std::optional<ServiceStatus>& status, const std::optional<RemoteStatus>& remote);

std::string stateLine(const ServiceState& state, const std::optional<std::string>& lastExit, double now,
                      const std::optional<ServiceStatus>& status, const std::optional<RemoteStatus>& remote);

}  // namespace StatusLines
}  // namespace kelo
