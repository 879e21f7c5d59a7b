#include "base/system/HostName.h"
#include "base/system/PrivateFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace kelo {
namespace {

TEST(HostName, PrettyNameOfMachineInfo) {
  struct Case {
    const char* text;
    const char* pretty;
  } cases[] = {
      {"PRETTY_HOSTNAME=Kitchen\n", "Kitchen"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's \\\"Laptop\\\"\"\n", "Ada's \"Laptop\""},
      {"PRETTY_HOSTNAME='Den PC'\n", "Den PC"},
      {"  PRETTY_HOSTNAME=Two\\ Words  \n", "Two Words"},
      {"ICON_NAME=computer\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyHostName(c.text), c.pretty) << c.text;
}

TEST(HostName, FallsBackToTheKernelName) {
  char pattern[] = "/tmp/kelo-host-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  char kernel[HOST_NAME_MAX + 1] = {};
  ::gethostname(kernel, sizeof kernel - 1);
  EXPECT_EQ(localHostName(dir + "/absent"), kernel);
  writePrivateFileAtomically(dir + "/blank", "PRETTY_HOSTNAME=\"  \"\n");
  EXPECT_EQ(localHostName(dir + "/blank"), kernel);
  writePrivateFileAtomically(dir + "/set", "PRETTY_HOSTNAME=\"Study Mac\"\n");
  EXPECT_EQ(localHostName(dir + "/set"), "Study Mac");
  for (const char* name : {"/absent", "/blank", "/set"}) ::unlink((dir + name).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace kelo
