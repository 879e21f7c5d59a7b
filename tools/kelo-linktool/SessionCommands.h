#pragma once

#include <string>

// The session subcommands of kelo-linktool (serve, call, media-test, probe); -1 for any other.
int sessionCommand(const std::string& cmd, int argc, char** argv);
