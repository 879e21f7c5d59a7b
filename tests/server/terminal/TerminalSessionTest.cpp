#include "server/terminal/TerminalSession.h"

#include "server/terminal/RecordingSink.h"

#include "base/system/Memory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

using test::RecordingSink;
using test::waitFor;

// A session of `/bin/sh -c script` whose end the test can wait for.
struct ShellSession {
  explicit ShellSession(const std::string& script, uint16_t cols = 80, uint16_t rows = 24,
                        Clock& clock = Clock::real()) {
    session = TerminalSession::create("test-session-id1", cols, rows, std::nullopt, std::nullopt,
                                      std::vector<std::string>{"/bin/sh", "-c", script}, std::nullopt, clock);
    session->setOnEnd([this](const std::shared_ptr<TerminalSession>&) {
      std::lock_guard lock(mutex);
      ++endCalls;
      changed.notify_all();
    });
    // Attached before reading starts, so it sees everything, even of a child that ends at once.
    watcher = std::make_shared<RecordingSink>();
    session->attach(watcher, 0);
    session->start();
  }
  ~ShellSession() {
    if (!session->ended()) session->end(TerminalEnd::killed());
    waitForEnd();
  }
  bool waitForEnd() {
    return waitFor(mutex, changed, [&] { return endCalls > 0; });
  }
  // Attaches a sink that sees everything and waits until `total` bytes were read.
  bool waitForTotal(uint64_t total) {
    return waitFor(watcher->mutex, watcher->changed, [&] { return watcher->output.size() >= total; });
  }

  std::shared_ptr<RecordingSink> watcher;
  std::shared_ptr<TerminalSession> session;
  std::mutex mutex;
  std::condition_variable changed;
  int endCalls = 0;
};

// Output without the terminal's line-feed translation, so byte counts are exact.
std::string raw(const std::string& script) { return "stty -opost -echo; " + script; }

TEST(TerminalSession, SizesBelowTwoBecomeTwo) {
  struct Case {
    uint16_t given, stored;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {100, 100}};
  for (auto c : cases) {
    ShellSession shell("exec cat", c.given, c.given);
    EXPECT_EQ(shell.session->cols(), c.stored) << c.given;
    EXPECT_EQ(shell.session->rows(), c.stored) << c.given;
    shell.session->resize(c.given, c.given);
    EXPECT_EQ(shell.session->cols(), c.stored) << c.given;
  }
}

TEST(TerminalSession, FreshSessionReplaysNothing) {
  ManualClock clock;
  ShellSession shell("exec cat", 80, 24, clock);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(shell.session->attach(sink, 0));
  ASSERT_EQ(sink->attachedRecords.size(), 1u);
  EXPECT_EQ(sink->attachedRecords[0].offset, 0u);
  EXPECT_EQ(sink->attachedRecords[0].replay, "");
  EXPECT_FALSE(sink->attachedRecords[0].reset);

  ASSERT_TRUE(shell.session->attach(sink, std::nullopt));
  EXPECT_EQ(sink->attachedRecords[1].offset, 0u);
  EXPECT_TRUE(sink->attachedRecords[1].reset);
  // Nothing was read, so there is nothing to redraw.
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_TRUE(sink->endings.empty()) << "the same sink is not told it was replaced";
}

class TerminalReplay : public ::testing::Test {
 protected:
  // 2,000,000 bytes of "x" with line feeds at the given positions.
  std::string makeOutput(std::initializer_list<size_t> feeds) {
    std::string bytes(2'000'000, 'x');
    for (size_t at : feeds) bytes[at] = '\n';
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
  }
  void TearDown() override { std::filesystem::remove(path); }
  std::string path = std::filesystem::temp_directory_path() / ("kelo-term-replay-" + std::to_string(getpid()));
};

TEST_F(TerminalReplay, ReplayStartsAtSinceOrFromTheRingsFirstWholeLine) {
  std::string bytes = makeOutput({100, 1'000'000, 1'500'000});
  ManualClock clock;
  ShellSession shell(raw("cat " + path + "; exec cat >/dev/null"), 80, 24, clock);
  ASSERT_TRUE(shell.waitForTotal(2'000'000));
  EXPECT_EQ(shell.session->total(), 2'000'000u);

  struct Case {
    std::optional<uint64_t> since;
    uint64_t offset;
    bool reset;
  } cases[] = {
      {1'500'000, 1'500'000, false}, {2'000'000, 2'000'000, false},
      // Positions outside the ring, or none: from just after the ring's first line feed.
      {900'000, 1'000'001, true},    {2'000'001, 1'000'001, true},  {std::nullopt, 1'000'001, true},
      // The ring's first byte still counts as inside it.
      {951'424, 951'424, false},
  };
  auto sink = std::make_shared<RecordingSink>();
  for (const auto& c : cases) {
    ASSERT_TRUE(shell.session->attach(sink, c.since));
    const auto& record = sink->attachedRecords.back();
    std::string label = c.since ? std::to_string(*c.since) : "absent";
    EXPECT_EQ(record.offset, c.offset) << label;
    EXPECT_EQ(record.reset, c.reset) << label;
    EXPECT_TRUE(record.replay == bytes.substr(c.offset)) << label;
  }
}

TEST_F(TerminalReplay, RingWithoutLineFeedIsReplayedWhole) {
  std::string bytes = makeOutput({});
  ShellSession shell(raw("cat " + path + "; exec cat >/dev/null"));
  ASSERT_TRUE(shell.waitForTotal(2'000'000));
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(shell.session->attach(sink, std::nullopt));
  EXPECT_EQ(sink->attachedRecords[0].offset, 951'424u);
  EXPECT_EQ(sink->attachedRecords[0].replay.size(), 1'048'576u);
  EXPECT_TRUE(sink->attachedRecords[0].reset);
}

TEST(TerminalSession, ResetReplayRedrawsWithASizeBlip) {
  ManualClock clock;
  // The shell prints its size on every size change.
  ShellSession shell(raw("trap 'stty size' WINCH; echo ready; while :; do sleep 0.01; done"), 80, 24, clock);
  ASSERT_TRUE(shell.waitForTotal(6));
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(shell.session->attach(sink, std::nullopt));
  EXPECT_TRUE(sink->waitForOutput("23 80\n"));
  clock.advance(0.05);
  EXPECT_TRUE(sink->waitForOutput("24 80\n"));
}

TEST(TerminalSession, BackPressurePausesAboveOneMiBAndResumesAtHalf) {
  ShellSession shell(raw("exec yes"));
  auto sink = std::make_shared<RecordingSink>();
  sink->backlogValue = 1'048'577;
  ASSERT_TRUE(shell.session->attach(sink, 0));
  ASSERT_TRUE(sink->waitForOutput("y\n"));
  EXPECT_TRUE(shell.session->readingPaused());

  struct Case {
    int64_t backlog;
    bool paused;
  } cases[] = {{600'000, true}, {524'289, true}, {524'288, false}};
  for (auto c : cases) {
    sink->backlogValue = c.backlog;
    shell.session->drained();
    EXPECT_EQ(shell.session->readingPaused(), c.paused) << c.backlog;
  }
  int calls;
  {
    std::lock_guard lock(sink->mutex);
    calls = sink->outputCalls;
  }
  EXPECT_TRUE(waitFor(sink->mutex, sink->changed, [&] { return sink->outputCalls > calls; }));
}

TEST(TerminalSession, DetachResumesReadingAndOnlyTheAttachedSinkDetaches) {
  ManualClock clock;
  ShellSession shell(raw("exec yes"), 80, 24, clock);
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  first->backlogValue = 2'000'000;
  ASSERT_TRUE(shell.session->attach(first, 0));
  ASSERT_TRUE(first->waitForOutput("y\n"));
  ASSERT_TRUE(shell.session->readingPaused());
  EXPECT_FALSE(shell.session->detachedSince());

  shell.session->detach(second);
  EXPECT_TRUE(shell.session->attached());
  EXPECT_FALSE(shell.session->detachedSince());

  clock.advance(5);
  shell.session->detach(first);
  EXPECT_FALSE(shell.session->attached());
  EXPECT_EQ(shell.session->detachedSince(), clock.now());
  EXPECT_FALSE(shell.session->readingPaused());
}

TEST(TerminalSession, SecondSinkReplacesTheFirstBeforeItIsAttached) {
  std::vector<std::string> events;  // outlives the session, whose end reaches the sinks
  ShellSession shell("exec cat");
  auto first = std::make_shared<RecordingSink>("first", &events);
  auto second = std::make_shared<RecordingSink>("second", &events);
  ASSERT_TRUE(shell.session->attach(first, 0));
  ASSERT_TRUE(shell.session->attach(first, 0));
  ASSERT_TRUE(shell.session->attach(second, 0));
  EXPECT_EQ(events, (std::vector<std::string>{"first attached", "first attached", "first ended replaced",
                                              "second attached"}));
}

TEST(TerminalSession, WritesReachTheTerminal) {
  ShellSession shell("exec cat");
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(shell.session->attach(sink, 0));
  shell.session->write("hello\n");
  EXPECT_TRUE(sink->waitForOutput("hello"));
}

// The service declines transparent huge pages for itself alone: a shell gets them as the service
// had them before.
TEST(TerminalSession, TheShellGetsHugePagesAsTheServiceHadThem) {
  if (::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) != 0) GTEST_SKIP() << "this process came with huge pages declined";
  Memory::declineHugePages();
  ShellSession shell("sed -n 's/^THP_enabled:[[:space:]]*/huge pages /p' /proc/self/status");
  EXPECT_TRUE(shell.watcher->waitForOutput("huge pages 1")) << shell.watcher->output;
}

// Sessions share a few threads: shells that take no input hold none of them.
TEST(TerminalSession, AFullTerminalInputDelaysNoOtherSession) {
  std::vector<std::unique_ptr<ShellSession>> deaf;
  for (int i = 0; i < 8; ++i) {
    deaf.push_back(std::make_unique<ShellSession>("exec sleep 100"));
    deaf.back()->session->write(std::string(1 << 20, 'k'));
  }
  ShellSession shell("exec cat");
  shell.session->write("hello\n");
  EXPECT_TRUE(shell.watcher->waitForOutput("hello"));
}

TEST(TerminalSession, KeysWaitingForRoomArriveInOrder) {
  // The shell starts reading only after its input filled up.
  ShellSession shell("stty raw -echo; echo ready; sleep 0.3; exec cat");
  ASSERT_TRUE(shell.watcher->waitForOutput("ready"));
  std::string typed;
  for (int i = 0; i < 2000; ++i) typed += std::to_string(i) + ",";
  for (size_t at = 0; at < typed.size(); at += 100) shell.session->write(typed.substr(at, 100));
  EXPECT_TRUE(shell.watcher->waitForOutput("1999,"));
  std::lock_guard lock(shell.watcher->mutex);
  EXPECT_NE(shell.watcher->output.find(typed), std::string::npos);
}

TEST(TerminalSession, EndsWithTheChildsExitCode) {
  struct Case {
    std::string script;
    bool killFromOutside;
    int32_t code;
  } cases[] = {{"exit 3", false, 3}, {"exit 0", false, 0}, {"exec sleep 100", true, 137}, {"/nonexistent-x", false, 127}};
  for (const auto& c : cases) {
    ShellSession shell("echo started; " + c.script);
    auto& sink = shell.watcher;
    if (c.killFromOutside) {
      ASSERT_TRUE(sink->waitForOutput("started"));
      ::kill(shell.session->pid(), SIGKILL);
    }
    ASSERT_TRUE(shell.waitForEnd()) << c.script;
    EXPECT_EQ(shell.session->ended(), TerminalEnd::exited(c.code)) << c.script;
    ASSERT_EQ(sink->endings.size(), 1u) << c.script;
    EXPECT_EQ(sink->endings[0], TerminalEnd::exited(c.code)) << c.script;
    EXPECT_FALSE(shell.session->attach(sink, 0)) << "an ended session takes no sink";
  }
}

// Sets the session's end callback, starts it and waits until the callback ran.
bool startAndWaitForEnd(TerminalSession& session) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  session.setOnEnd([&](const std::shared_ptr<TerminalSession>&) {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  });
  session.start();
  bool ended = waitFor(mutex, changed, [&] { return done; });
  session.setOnEnd(nullptr);
  return ended;
}

TEST(TerminalSession, AChildThatEndsBeforeTheStartEndsTheSessionAtTheStart) {
  auto session = TerminalSession::create("test-session-id4", 80, 24, std::nullopt, std::nullopt,
                                         std::vector<std::string>{"/bin/sh", "-c", "exit 5"}, std::nullopt);
  // Until the child is gone (reaped), as a child of a command that fails at once may be before
  // its owner has attached or set its end callback.
  for (int i = 0; i < 2000 && ::kill(session->pid(), 0) == 0; ++i) usleep(5000);
  ASSERT_NE(::kill(session->pid(), 0), 0);
  EXPECT_FALSE(session->ended()) << "not before the start";
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(session->attach(sink, 0));
  ASSERT_TRUE(startAndWaitForEnd(*session));
  EXPECT_EQ(session->ended(), TerminalEnd::exited(5));
  ASSERT_TRUE(sink->waitForEnd());
  EXPECT_EQ(sink->endings, std::vector<TerminalEnd>{TerminalEnd::exited(5)});
}

TEST(TerminalSession, ExecOfAMissingProgramExits127) {
  auto session = TerminalSession::create("test-session-id2", 80, 24, std::nullopt, std::nullopt,
                                         std::vector<std::string>{"/nonexistent/program"}, std::nullopt);
  ASSERT_TRUE(startAndWaitForEnd(*session));
  EXPECT_EQ(session->ended(), TerminalEnd::exited(127));
}

TEST(TerminalSession, FirstReasonWinsAndEndingTwiceEndsOnce) {
  ShellSession shell("exec cat");
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(shell.session->attach(sink, 0));
  shell.session->end(TerminalEnd::killed());
  shell.session->end(TerminalEnd::off());
  ASSERT_TRUE(shell.waitForEnd());
  // The child's exit after the hang-up changes nothing either.
  EXPECT_EQ(shell.session->ended(), TerminalEnd::killed());
  EXPECT_EQ(sink->endings, std::vector<TerminalEnd>{TerminalEnd::killed()});
  EXPECT_EQ(shell.endCalls, 1);
}

TEST(TerminalSession, WriteAndResizeAfterTheEndDoNotReachTheTerminal) {
  ShellSession shell("exec cat");
  shell.session->end(TerminalEnd::killed());
  ASSERT_TRUE(shell.waitForEnd());
  shell.session->write("ignored\n");
  shell.session->resize(120, 40);
  EXPECT_EQ(shell.session->cols(), 120);
  EXPECT_EQ(shell.session->rows(), 40);
  EXPECT_FALSE(shell.session->foregroundCommand());
}

TEST(TerminalSession, JsonNamesTheForegroundCommandAndTheDevice) {
  auto session = TerminalSession::create("test-session-id3", 100, 30, std::nullopt,
                                         TerminalSession::Device{"dev-1", "Pixel"},
                                         std::vector<std::string>{"/bin/sh", "-c", "exec sleep 100"}, std::nullopt);
  session->start();
  nlohmann::ordered_json json;
  for (int i = 0; i < 400; ++i) {
    json = session->json();
    if (json.value("command", "") == "sleep") break;
    usleep(5000);
  }
  EXPECT_EQ(json["id"], "test-session-id3");
  EXPECT_EQ(json["cols"], 100);
  EXPECT_EQ(json["rows"], 30);
  EXPECT_EQ(json["attached"], false);
  EXPECT_EQ(json["device"], (nlohmann::ordered_json{{"id", "dev-1"}, {"name", "Pixel"}}));
  EXPECT_EQ(json["command"], "sleep");
  EXPECT_TRUE(json["createdAt"].is_number_float());
  session->end(TerminalEnd::killed());
}

TEST(TerminalEnvironment, ServiceVariablesStayOutAndTheTerminalIsNamed) {
  Environment service{{"KELO_LINK_PORT", "47820"}, {"DYLD_X", "1"}, {"LD_LIBRARY_PATH", "/x"}, {"LD_BIND_NOW", "1"},
                      {"TERM_PROGRAM", "x"},       {"PWD", "/tmp"},  {"SHLVL", "2"},         {"_", "/bin/x"},
                      {"XPC_SERVICE", "x"},        {"__CFBundle", "x"}, {"KEEP", "yes"},     {"LC_ALL", "C"}};
  Environment shell = TerminalSession::environment(service, "/home/u", "/bin/bash", "u");
  Environment expected{{"KEEP", "yes"},          {"LC_ALL", "C"},          {"HOME", "/home/u"},
                       {"SHELL", "/bin/bash"},   {"USER", "u"},            {"LOGNAME", "u"},
                       {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  EXPECT_EQ(shell, expected) << "LC_ALL is set, so no LANG is added";

  Environment withPath = TerminalSession::environment({{"PATH", "/opt/bin"}}, "/h", "/bin/sh", "u");
  EXPECT_EQ(withPath["PATH"], "/opt/bin");
  EXPECT_FALSE(withPath["LANG"].empty());
}

TEST(TerminalEnvironment, Utf8LocaleComesFromTheSystemLocaleOrCUtf8) {
  std::string file = std::filesystem::temp_directory_path() / ("kelo-term-locale-" + std::to_string(getpid()));
  std::ofstream(file) << "# system locale\nLANG=\"xx_YY.ISO-8859-1@euro\"\n";
  struct Case {
    Environment environment;
    std::string expected;
  } cases[] = {
      {{{"LANG", "C"}}, "C.UTF-8"},
      {{{"LC_ALL", "C@x"}}, "C.UTF-8"},
      // Not a locale of this system: the fallback.
      {{}, "C.UTF-8"},
      {{{"LANG", "zz_QQ.UTF-8"}}, "C.UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSession::utf8Locale(c.environment, file), c.expected);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kelo
