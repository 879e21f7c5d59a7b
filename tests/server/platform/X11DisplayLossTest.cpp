// The service binary on the X11 desktop of a private Xvfb that is killed under it: every X
// connection of the service breaks at once, on the threads that hold them, and the process
// must end in its one orderly way all the same.
#include "server/host/service/ServiceHost.h"
#include "support/ServiceProcess.h"
#include "support/TempFolder.h"
#include "support/UnixHTTP.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";

// Several rounds of each way, since which thread finds the loss first differs from one to the
// next.
constexpr int rounds = 5;

TEST(X11DisplayLoss, EveryThreadOfTheServiceLosesItsDisplayAndTheProcessEndsInOrder) {
  if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed; the loss of an X display is not tested";
  struct Way {
    const char* name;
    bool alsoTerminated;  // the session ends: the service is told to stop as its display goes
    std::vector<int> statuses;
  };
  const Way ways[] = {
      {"the X server alone", false, {ServiceHost::displayLostExitCode}},
      // Whichever exit comes first wins; the other neither cuts it short into a signal nor adds
      // a second "lost" line.
      {"the X server and the service together", true, {0, ServiceHost::displayLostExitCode}},
  };
  for (const Way& way : ways) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(way.name) + ", round " + std::to_string(round));
      XvfbServer xvfb(1280, 800);
      TempFolder home("kelo-xloss");
      const std::string socket = home / "k.sock";
      ServiceProcess service(binary, {"--socket", socket},
                             {"KELO_PLATFORM=x11", "DISPLAY=" + xvfb.display(), "KELO_HOME=" + home.path.string(),
                              "KELO_AUDIO_BACKEND=virtual"});
      ASSERT_TRUE(service.waitForLine("listening on " + socket));

      // Automation mode holds the Escape grab and draws the border, each on an X connection
      // and thread of its own; the clipboard has one more, and the input watch another.
      ASSERT_EQ(unixHTTP(socket, "POST", "/automation", R"({"active":true,"label":"agent"})").status, 200);
      ASSERT_EQ(unixHTTP(socket, "POST", "/clipboard", R"({"text":"held by the service"})").status, 200);
      UnixHTTPConnection events(socket);
      events.send("GET", "/events");
      ASSERT_EQ(events.readHead(), 200);
      ASSERT_EQ(unixHTTP(socket, "GET", "/frame").status, 200);
      // Stills keep the capture's Xlib and xcb connections busy while the server goes.
      std::atomic<bool> stop{false};
      std::thread stills([&] {
        while (!stop) {
          try {
            unixHTTP(socket, "GET", "/frame?maxWidth=320");
          } catch (const std::exception&) {
            return;  // nobody listens any more
          }
        }
      });

      xvfb.kill();
      if (way.alsoTerminated) service.signal(SIGTERM);
      int status = service.wait();
      stop = true;
      stills.join();

      EXPECT_NE(std::find(way.statuses.begin(), way.statuses.end(), status), way.statuses.end())
          << "status " << status << " (128 + n is death by signal n)";
      std::vector<std::string> lost;
      for (const auto& line : service.messages()) {
        if (line.find("X display") != std::string::npos || line.find("lost") != std::string::npos) lost.push_back(line);
      }
      const std::vector<std::string> once{"X display " + xvfb.display() + " lost"};
      if (way.alsoTerminated && lost.empty()) {
        EXPECT_EQ(status, 0);  // the stop ended the process before any thread found the loss
      } else {
        EXPECT_EQ(lost, once);
      }
      EXPECT_FALSE(std::filesystem::exists(socket));
    }
  }
}

}  // namespace
}  // namespace kelo
