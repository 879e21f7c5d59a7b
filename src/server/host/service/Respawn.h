#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// The re-launch of the service as a child that is responsible for its own privacy
// permissions. The spawn attribute that disclaims responsibility is looked up at run time;
// where the system has none (Linux has no counterpart) the service runs in this process.
namespace Respawn {

// Whether the system can spawn a child that answers for its own permission grants.
bool canDisclaim();
// The status to end this process with, or none when the service must run in this process.
// `arguments` are the process arguments, the program path first.
std::optional<int> runDisclaimedChild(const std::string& environmentKey, const std::vector<std::string>& arguments);

// Spawns `executable` with `arguments` and `environment` ("NAME=value" each), relays SIGTERM
// and SIGINT to it and waits for it. The child's status: its exit status, 128 plus the signal
// number when a signal killed it, 1 when waiting failed. None when the spawn failed (logged as
// "posix_spawn failed: " and the reason; default SIGTERM and SIGINT handling is restored).
std::optional<int> spawnAndRelay(posix_spawnattr_t* attributes, const std::string& executable,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment);

// The relayed child while it runs, else 0.
pid_t childPid();

}  // namespace Respawn
}  // namespace kelo
