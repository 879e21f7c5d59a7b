// kelo-desk --help from outside: what a new user reads before anything else.
#include "support/ShellCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo {
namespace {

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";

// Standard output of kelo-desk with `arguments`, bounded in time; standard error is dropped.
testing::ShellResult runDesk(const std::string& arguments) {
  return testing::runShell("timeout 60 '" + binary + "' " + arguments + " 2>/dev/null </dev/null");
}

TEST(DeskHelp, EveryWayOfAskingPrintsTheSameHelpAndExitsZero) {
  testing::ShellResult help = runDesk("--help");
  ASSERT_EQ(help.status, 0);
  for (const char* arguments : {"-h", "--app --help", "--socket /nonexistent/k.sock --remote -h", "--bogus --help"}) {
    testing::ShellResult other = runDesk(arguments);
    EXPECT_EQ(other.status, 0) << arguments;
    EXPECT_EQ(other.output, help.output) << arguments;
  }
  // The modes and every option, each at the start of a line of its own.
  for (const char* line : {"  tray app (no arguments, or --app alone)\n", "  service (--socket <path>)\n",
                           "  --socket <path>\n", "  --exit-on-stdin-eof\n", "  --remote\n", "  --no-link\n",
                           "  --app\n", "  -h, --help\n"}) {
    EXPECT_NE(help.output.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kelo
