#pragma once

#include <string>

namespace kelo {

// The name people gave this computer: PRETTY_HOSTNAME of the machine-info file when it is
// set and not blank, else the kernel's host name ("localhost" when even that is empty).
std::string localHostName(const std::string& machineInfoPath = "/etc/machine-info");

// PRETTY_HOSTNAME's value in the text of a machine-info file (shell-style assignments:
// unquoted, "double" with backslash escapes, or 'single' quotes), or "" when absent.
std::string prettyHostName(const std::string& machineInfo);

}  // namespace kelo
