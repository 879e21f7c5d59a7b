#include "server/host/service/ServiceHost.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using ServiceHost::Arguments;

TEST(ServiceHostParse, ReadsTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    Arguments expected;
  };
  const Case cases[] = {
      {{"kelo-desk", "--socket", "/tmp/k.sock"}, {"/tmp/k.sock"}},
      {{"kelo-desk", "--socket", "/a", "--socket", "/b"}, {"/b"}},
      // The element after --socket is the path, whatever it looks like.
      {{"kelo-desk", "--socket", "--remote"}, {"--remote"}},
      {{"kelo-desk", "--exit-on-stdin-eof", "--socket", "/s", "--remote", "--no-link"}, {"/s", true, true, true}},
      {{"kelo-desk", "--remote", "--remote", "--socket", "/s"}, {"/s", false, true, false}},
      {{"kelo-desk", "--no-link", "--socket", "/s"}, {"/s", false, false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceHost::parse(c.arguments, true), c.expected) << c.arguments.back();
  }
}

TEST(ServiceHostParse, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> arguments;
    bool allowsRemote;
    std::string message;
  };
  const std::string required = "--socket <path> is required";
  const Case cases[] = {
      {{"kelo-desk"}, true, required},
      {{}, true, required},
      {{"kelo-desk", "--socket"}, true, required},
      {{"kelo-desk", "--socket", ""}, true, required},
      {{"kelo-desk", "--exit-on-stdin-eof"}, true, required},
      {{"kelo-desk", "--socket", "/s", "--socket"}, true, required},
      {{"kelo-desk", "--socket", "/s", "--Remote"}, true, "unknown argument --Remote"},
      {{"kelo-desk", "--socket", "/s", "--remote"}, false, "unknown argument --remote"},
      {{"kelo-desk", "/s"}, true, "unknown argument /s"},
      {{"kelo-desk", "", "--socket", "/s"}, true, "unknown argument "},
      // The first fault ends the parse.
      {{"kelo-desk", "--what", "--socket"}, true, "unknown argument --what"},
  };
  for (const auto& c : cases) {
    try {
      ServiceHost::parse(c.arguments, c.allowsRemote);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ServiceHost::UsageError& failure) {
      EXPECT_EQ(failure.what(), c.message);
    }
  }
}

TEST(ServiceHostParse, HelpWinsWhereverItStandsButAsTheSocketPath) {
  struct Case {
    std::vector<std::string> arguments;
    bool help;
  };
  const Case cases[] = {
      {{"kelo-desk", "--help"}, true},
      {{"kelo-desk", "-h"}, true},
      {{"kelo-desk", "--socket", "/s", "--remote", "-h"}, true},
      // A fault before it, even a missing --socket, gives way to the help.
      {{"kelo-desk", "--app", "--help"}, true},
      {{"kelo-desk", "--what", "--socket", "/s", "-h"}, true},
      {{"kelo-desk", "--socket", "--help"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceHost::parse(c.arguments, true).help, c.help) << c.arguments.back();
  }
  try {
    // The value of --socket is a path however it reads, here after a fault.
    ServiceHost::parse({"kelo-desk", "--what", "--socket", "--help"}, true);
    ADD_FAILURE() << "accepted";
  } catch (const ServiceHost::UsageError& failure) {
    EXPECT_STREQ(failure.what(), "unknown argument --what");
  }
}

TEST(ServiceHostUsage, ShowsRemoteOnlyWhenAllowed) {
  EXPECT_EQ(ServiceHost::usage("kelo-desk", true), "usage: kelo-desk --socket <path> [--exit-on-stdin-eof] [--remote]");
  EXPECT_EQ(ServiceHost::usage("x", false), "usage: x --socket <path> [--exit-on-stdin-eof]");
}

}  // namespace
}  // namespace kelo
