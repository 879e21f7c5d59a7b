#include "app/AppError.h"
#include "app/supervisor/ServiceSupervisor.h"
#include "server/host/service/ServiceHost.h"

#include "app/ManualMainLoop.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace kelo {
namespace {

// Children that end when the test says so; SIGTERM ends them with status 0 unless they are
// told to ignore it.
class FakeChildren final : public ChildProcesses {
 public:
  struct Launched {
    ChildSpec spec;
    ExitHandler onExit;
    pid_t pid;
    bool alive = true;
    std::vector<int> signals;
  };
  std::vector<Launched> launched;
  bool failLaunch = false;
  bool ignoreTerm = false;
  std::vector<double> waits;

  pid_t launch(const ChildSpec& spec, ExitHandler onExit) override {
    if (failLaunch) throw AppError("no such program");
    pid_t pid = pid_t(1000 + launched.size());
    launched.push_back({spec, std::move(onExit), pid, true, {}});
    return pid;
  }
  Launched* find(pid_t pid) {
    for (Launched& child : launched) {
      if (child.pid == pid) return &child;
    }
    return nullptr;
  }
  void signal(pid_t pid, int number) override {
    Launched* child = find(pid);
    child->signals.push_back(number);
    if (number == SIGKILL) end(*child, SIGKILL, true);
    else if (number == SIGTERM && !ignoreTerm) end(*child, 0, false);
  }
  bool running(pid_t pid) override { return find(pid)->alive; }
  bool waitForExit(pid_t pid, double timeout) override {
    waits.push_back(timeout);
    return !running(pid);
  }
  void end(Launched& child, int status, bool signalled) {
    if (!child.alive) return;
    child.alive = false;
    child.onExit(status, signalled);
  }
  Launched& last() { return launched.back(); }
};

class ServiceSupervisorTest : public testing::Test {
 protected:
  TempFolder temp;
  ManualMainLoop loop;
  FakeChildren children;
  bool madeLogs = ::mkdir((temp / "logs").c_str(), 0700) == 0;
  LogFile log{temp / "logs/kelo-desk.log"};
  int changes = 0;
  std::unique_ptr<ServiceSupervisor> supervisor;

  ServiceSupervisorTest() {
    supervisor = std::make_unique<ServiceSupervisor>(loop, children, "/usr/bin/kelo-desk", temp / "screen.sock",
                                                     log, [] { return Environment{{"PATH", "/bin"}}; });
    supervisor->onChange = [this] { ++changes; };
  }

  // The log's messages without their time stamps.
  std::vector<std::string> lines() {
    std::ifstream in(log.path());
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line.substr(line.find("]: ") + 3));
    return result;
  }
  std::string lastLine() { return lines().empty() ? "" : lines().back(); }

  void crash(int status, bool signalled = false) {
    children.end(children.last(), status, signalled);
    loop.drain();
  }
};

TEST_F(ServiceSupervisorTest, StartsTheChildWithItsArgumentsEnvironmentAndPipes) {
  supervisor->start();
  ASSERT_EQ(children.launched.size(), 1u);
  const ChildSpec& spec = children.last().spec;
  EXPECT_EQ(spec.executable, "/usr/bin/kelo-desk");
  EXPECT_EQ(spec.arguments,
            (std::vector<std::string>{"--socket", temp / "screen.sock", "--exit-on-stdin-eof", "--remote"}));
  EXPECT_EQ(spec.environment,
            (Environment{{"PATH", "/bin"}, {"KELO_LINK_TRACE", temp / "logs/link-trace"}}));
  EXPECT_EQ(spec.outputFd, log.fd());
  EXPECT_EQ(supervisor->state(), ServiceState::running(1000, loop.now()));
  EXPECT_EQ(lastLine(), "service started (pid 1000)");
  EXPECT_EQ(changes, 1);
  // A second start while one runs does nothing.
  supervisor->start();
  EXPECT_EQ(children.launched.size(), 1u);
}

TEST_F(ServiceSupervisorTest, AGivenTraceFolderIsKept) {
  ServiceSupervisor traced(loop, children, "/x", "/s", log,
                           [] { return Environment{{"KELO_LINK_TRACE", ""}}; });
  EXPECT_EQ(traced.childEnvironment(), (Environment{{"KELO_LINK_TRACE", ""}}));
}

TEST_F(ServiceSupervisorTest, QuickCrashesWaitByTheBackOffAndAStableRunResetsIt) {
  supervisor->start();
  for (double wait : {1, 2, 4, 8, 16}) {
    loop.advance(0.5);
    crash(9, true);
    EXPECT_EQ(lastLine(), "service ended (killed by signal 9) after 0 s; next start in " +
                              std::to_string(int(wait)) + " s");
    EXPECT_EQ(supervisor->state(), ServiceState::waiting(loop.now() + wait));
    EXPECT_EQ(supervisor->lastExit(), "killed by signal 9");
    size_t before = children.launched.size();
    loop.advance(wait - 0.01);
    EXPECT_EQ(children.launched.size(), before);
    loop.advance(0.01);
    EXPECT_EQ(children.launched.size(), before + 1);
  }
  loop.advance(61);
  crash(0);
  EXPECT_EQ(lastLine(), "service ended (exit code 0) after 61 s; next start in 1 s");
}

TEST_F(ServiceSupervisorTest, RestartStatusStartsAFreshOneOnlyAfterARealRun) {
  supervisor->start();
  loop.advance(1.5);
  crash(75);
  EXPECT_EQ(lastLine(), "service ended (exit code 75) after 1 s; next start in 1 s");
  EXPECT_EQ(supervisor->policy().failures, 1);
  loop.advance(1);
  ASSERT_EQ(children.launched.size(), 2u);
  loop.advance(3);
  crash(75);
  EXPECT_EQ(lines()[lines().size() - 2], "service ended (exit code 75) after 3 s; starting a fresh one");
  EXPECT_EQ(children.launched.size(), 3u);
  EXPECT_EQ(supervisor->state().kind, ServiceState::Kind::running);
}

TEST_F(ServiceSupervisorTest, AServiceThatLostItsDisplayStartsAgainAfterTheBackOff) {
  supervisor->start();
  loop.advance(300);
  crash(ServiceHost::displayLostExitCode);
  EXPECT_EQ(lastLine(), "service ended (exit code 1) after 300 s; next start in 1 s");
  loop.advance(1);
  ASSERT_EQ(children.launched.size(), 2u);
  // With the display still gone the fresh one cannot start (status 1), and the waits grow.
  loop.advance(0.5);
  crash(1);
  EXPECT_EQ(supervisor->state(), ServiceState::waiting(loop.now() + 2));
}

TEST_F(ServiceSupervisorTest, RestartFromTheMenuStopsAndStartsOneNewChild) {
  supervisor->start();
  loop.advance(0.5);
  crash(1);
  loop.advance(1);
  ASSERT_EQ(supervisor->policy().failures, 1);
  children.ignoreTerm = true;
  supervisor->restart("asked from the menu", true);
  supervisor->restart("asked from the menu", true);
  EXPECT_EQ(children.last().signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(supervisor->policy().failures, 0);
  crash(0);
  std::vector<std::string> all = lines();
  std::vector<std::string> tail(all.end() - 4, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"restarting the service: asked from the menu",
                                            "restarting the service: asked from the menu",
                                            "service ended (exit code 0) as asked", "service started (pid 1002)"}));
  EXPECT_EQ(children.launched.size(), 3u);
  EXPECT_EQ(supervisor->state(), ServiceState::running(1002, loop.now()));
}

TEST_F(ServiceSupervisorTest, AChildThatIgnoresTheRestartIsKilledAfterFiveSeconds) {
  supervisor->start();
  children.ignoreTerm = true;
  supervisor->restart("Screen Recording is still missing (a new grant shows only in a new process)", false);
  loop.advance(4.9);
  EXPECT_TRUE(children.launched[0].alive);
  loop.advance(0.1);
  EXPECT_EQ(children.launched[0].signals, (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ(lines()[lines().size() - 3], "the service did not stop within 5 s; killing it");
  EXPECT_EQ(lines()[lines().size() - 2], "service ended (killed by signal 9) as asked");
  EXPECT_EQ(children.launched.size(), 2u);
}

TEST_F(ServiceSupervisorTest, RestartWhileWaitingStartsAtOnce) {
  supervisor->start();
  crash(1);
  ASSERT_EQ(supervisor->state().kind, ServiceState::Kind::waiting);
  supervisor->restart("asked from the menu", true);
  EXPECT_EQ(children.launched.size(), 2u);
  // The cancelled back-off timer starts nothing more.
  loop.advance(10);
  EXPECT_EQ(children.launched.size(), 2u);
}

TEST_F(ServiceSupervisorTest, ALaunchFailureBacksOffAndTriesAgain) {
  children.failLaunch = true;
  supervisor->start();
  EXPECT_EQ(lastLine(), "cannot start the service: no such program");
  EXPECT_EQ(supervisor->lastExit(), "no such program");
  EXPECT_EQ(supervisor->state(), ServiceState::waiting(loop.now() + 1));
  loop.advance(1);
  EXPECT_EQ(supervisor->state(), ServiceState::waiting(loop.now() + 2));
  children.failLaunch = false;
  loop.advance(2);
  EXPECT_EQ(supervisor->state().kind, ServiceState::Kind::running);
}

TEST_F(ServiceSupervisorTest, StaleEndsAreIgnored) {
  supervisor->start();
  FakeChildren::ExitHandler first = children.last().onExit;
  crash(1);
  loop.advance(1);
  ASSERT_EQ(children.launched.size(), 2u);
  first(1, false);
  loop.drain();
  EXPECT_EQ(supervisor->state(), ServiceState::running(1001, loop.now()));
}

TEST_F(ServiceSupervisorTest, ShutdownStopsForGood) {
  supervisor->shutdown(3);
  EXPECT_TRUE(lines().empty());
  supervisor->start();
  EXPECT_TRUE(children.launched.empty());

  ServiceSupervisor other(loop, children, "/x", "/s", log, [] { return Environment{}; });
  other.start();
  children.ignoreTerm = true;
  other.shutdown(3);
  EXPECT_EQ(children.waits.front(), 3);
  EXPECT_EQ(children.last().signals, (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ(lastLine(), "service stopped");
  loop.drain();
  other.restart("asked from the menu", true);
  EXPECT_EQ(children.launched.size(), 1u);
}

TEST(SpawnedChildren, RunsTheProgramAndReportsItsEnd) {
  TempFolder temp;
  SpawnedChildren children;
  int out = ::open((temp / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<std::pair<int, bool>> result;
  auto onExit = [&](int status, bool signalled) {
    std::lock_guard lock(mutex);
    result = {status, signalled};
    ended.notify_all();
  };
  // The child waits for its standard input to end, then prints the environment's value.
  pid_t pid = children.launch({"/bin/sh", {"-c", "cat >/dev/null; echo $KELO_X; exit 3"}, {{"KELO_X", "seen"}},
                               pipe[0], out},
                              onExit);
  ::close(pipe[0]);
  EXPECT_TRUE(children.running(pid));
  EXPECT_FALSE(children.waitForExit(pid, 0.05));
  ::close(pipe[1]);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(20), [&] { return result.has_value(); }));
  }
  EXPECT_EQ(result, (std::pair<int, bool>{3, false}));
  EXPECT_FALSE(children.running(pid));
  std::ifstream in(temp / "out");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "seen");
  ::close(out);

  result.reset();
  pid = children.launch({"/bin/sleep", {"30"}, {}, -1, -1}, onExit);
  children.signal(pid, SIGKILL);
  EXPECT_TRUE(children.waitForExit(pid, 20));
  std::unique_lock lock(mutex);
  ended.wait_for(lock, std::chrono::seconds(20), [&] { return result.has_value(); });
  EXPECT_EQ(result, (std::pair<int, bool>{SIGKILL, true}));

  EXPECT_THROW(children.launch({"/no/such/program", {}, {}, -1, -1}, onExit), AppError);
}

}  // namespace
}  // namespace kelo
