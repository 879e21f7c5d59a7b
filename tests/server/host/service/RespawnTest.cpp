#include "server/host/service/Respawn.h"

#include "base/Log.h"
#include "base/system/SpawnSignals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace kelo {
namespace {

// Captures log lines and puts the default SIGTERM and SIGINT handling back afterwards, which
// the relay leaves installed for the rest of a real process's short life.
class RespawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    Log::setSink({});
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(RespawnTest, WithoutTheDisclaimAttributeTheServiceStaysInProcess) {
  EXPECT_EQ(Respawn::runDisclaimedChild("KELO_DISCLAIMED", {"/bin/true"}), std::nullopt);
  EXPECT_TRUE(lines().empty());
}

TEST_F(RespawnTest, ParentMirrorsTheChildsEnd) {
  struct Case {
    std::string script;
    int status;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 75", 75},
      {"exit 255", 255},
      {"kill -KILL $$", 137},
      {"kill -TERM $$", 143},
      // The child sees the environment it was given and nothing else.
      {"test \"$KELO_DISCLAIMED\" = 1 && test -z \"$HOME\"", 0},
  };
  for (const auto& c : cases) {
    SpawnSignals attributes;
    auto status = Respawn::spawnAndRelay(attributes.get(), "/bin/sh", {"sh", "-c", c.script}, {"KELO_DISCLAIMED=1"});
    EXPECT_EQ(status, c.status) << c.script;
  }
  EXPECT_EQ(Respawn::childPid(), 0);
  ASSERT_FALSE(lines().empty());
  EXPECT_TRUE(lines().front().starts_with("spawned disclaimed child pid ")) << lines().front();
  EXPECT_TRUE(lines().front().ends_with("; relaying signals")) << lines().front();
}

TEST_F(RespawnTest, RelaysTerminationToTheChild) {
  // Sends SIGTERM to this process as soon as the child is known; the relay passes it on.
  std::thread sender([] {
    while (Respawn::childPid() == 0) std::this_thread::yield();
    ::kill(::getpid(), SIGTERM);
  });
  SpawnSignals attributes;
  auto status = Respawn::spawnAndRelay(attributes.get(), "/bin/sleep", {"sleep", "60"}, {});
  sender.join();
  EXPECT_EQ(status, 128 + SIGTERM);
}

TEST_F(RespawnTest, FailedSpawnFallsBackWithDefaultSignals) {
  SpawnSignals attributes;
  auto status = Respawn::spawnAndRelay(attributes.get(), "/nonexistent/kelo-desk", {"kelo-desk"}, {});
  EXPECT_EQ(status, std::nullopt);
  EXPECT_EQ(lines(), std::vector<std::string>{"posix_spawn failed: No such file or directory"});
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace kelo
